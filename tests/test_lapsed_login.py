"""A request whose token has lapsed logs in again first. When the broker refuses that login
("time" or "login" answered 403 or 404), the refusal is the login's, never the broker's word on
what the request was for: no local copy goes for it, and nothing reads as gone. And the
broker's reason for a refusal never carries the API key into an error."""
import importlib
import logging
import uuid

import pytest
import requests

import broker as loopback
from norvo import container, providers
from road_fixtures import ROAD_API_KEY

LOGIN_REFUSALS = [(route, status) for route in ("time", "login") for status in (403, 404)]


def server():
    return importlib.import_module("norvo.providers.server")


def lapse(road):
    """Ends the token on both sides, as hours without a request would."""
    road.broker.expire_tokens()
    session = server().session
    session.expires_at = session.expires_at.shift(hours=-2)


def refusal(status, reason="stale challenge"):
    return loopback.Reply.json({"error": reason}, status)


@pytest.fixture
def alice(road, signup, login):
    person = signup("alice")
    login(person)
    return person


def assert_login_failed(raised, what, route, status):
    """The error is the login's own (its class, status and request), and says so."""
    error = raised.value
    assert type(error) is requests.HTTPError
    assert error.response.status_code == status
    assert error.response.request.path_url.startswith("/v1.0/{}/".format(route))
    assert "{}: not sent, as the new login that it needed first failed.".format(what) in str(error)
    assert "refused by the broker" not in str(error)
    # The login's request id, once: the request it came before never went out.
    assert str(error).count("Request ID: ") == 1
    assert "Request ID: {}".format(error.request.headers["X-Request-Id"]) in str(error)


@pytest.mark.parametrize("route, status", LOGIN_REFUSALS)
def test_a_refused_login_before_a_get_keeps_the_local_copy(road, alice, caplog, route, status):
    made = container.create({"title": "t"}, b"c")
    lapse(road)
    road.broker.script(route, refusal(status))
    caplog.set_level(logging.INFO, logger="norvo.container")
    with pytest.raises(requests.HTTPError) as raised:
        container.get(made.id)
    assert_login_failed(raised, "get container {}".format(made.id), route, status)
    assert not any("local copy" in r.getMessage() for r in caplog.records)
    # The local copy stays and opens; the next request logs in again and gets it.
    assert container.local_ids() == [made.id]
    assert container.get(made.id, local=True).content.data == b"c"
    assert container.get(made.id).content.data == b"c"


@pytest.mark.parametrize("route, status", LOGIN_REFUSALS)
def test_a_refused_login_before_a_withdrawal_names_the_container(road, alice, caplog, route, status):
    cid = uuid.uuid4()

    def upload_fails_as_the_token_lapses(ctx):
        lapse(road)
        return loopback.Reply.status_only(403)

    road.broker.script("object-put", upload_fails_as_the_token_lapses)
    road.broker.script(route, refusal(status))
    caplog.set_level(logging.INFO, logger="norvo.container")
    with pytest.raises(requests.HTTPError) as raised:
        container.create({"title": "t"}, b"c", container_id=cid)
    # The upload's error, naming the container that may be left on the broker.
    assert raised.value.response.status_code == 403
    assert "Container {} may be left on the broker".format(cid) in str(raised.value)
    assert raised.value.container_id == cid
    lines = [r.getMessage() for r in caplog.records]
    assert "Could not withdraw container {} from the broker: HTTPError".format(cid) in lines
    assert not any("nothing to withdraw" in line or "Withdrew" in line for line in lines)
    assert str(cid) in road.broker.state.table("containers")
    # The withdrawal's own request was never sent: deleting it by its id is still to do.
    assert "container-delete" not in [e.route for e in road.broker.log]
    container.delete(cid)
    assert str(cid) not in road.broker.state.table("containers")


@pytest.mark.parametrize("status, error", [(403, PermissionError), (404, LookupError)])
def test_the_containers_own_refusal_after_a_new_login_removes_the_copy(road, alice, status, error):
    made = container.create({"title": "t"}, b"c")
    lapse(road)
    road.broker.script("container-get", refusal(status, "no such container here"))
    with pytest.raises(error, match="get container {}: refused by the broker: no such container here".format(made.id)):
        container.get(made.id)
    assert [e.route for e in road.broker.log[-3:]] == ["time", "login", "container-get"]
    assert container.local_ids() == []


def test_every_operation_that_logs_in_again_takes_a_refused_login_for_the_login(road, alice, signup, login):
    """Update, delete and a key-ring fetch go the same way as get: a 404 of the new login never
    reads as the container (or the ring) being gone."""
    bob = signup("bob")
    login(alice)
    made = container.create({"title": "t"}, b"c")
    operations = [
        ("update container {}".format(made.id), lambda: container.update(made, header={"title": "u"})),
        ("delete container {}".format(made.id), lambda: container.delete(made.id)),
        ("fetch the keys of {}".format(bob.id), lambda: providers.current().keys.get(bob.id)),
    ]
    for what, operation in operations:
        lapse(road)
        road.broker.script("time", refusal(404))
        with pytest.raises(requests.HTTPError) as raised:
            operation()
        assert_login_failed(raised, what, "time", 404)
    assert str(made.id) in road.broker.state.table("containers")
    assert container.get(made.id).header.data == {"title": "t"}


@pytest.mark.parametrize("status, error", [(403, PermissionError), (404, LookupError)])
def test_a_reason_quoting_the_api_key_is_scrubbed(road, alice, status, error):
    made = container.create({"title": "t"}, b"c")
    reason = "API key {} may not read {}".format(ROAD_API_KEY, made.id)
    road.broker.script("container-get", refusal(status, reason))
    with pytest.raises(error) as raised:
        container.get(made.id)
    assert str(raised.value) == "get container {}: refused by the broker: API key *** may not read {}".format(
        made.id, made.id)
    # A reason that is no text, printed as it comes, is scrubbed the same way.
    road.broker.script("container-get", refusal(status, [ROAD_API_KEY]))
    with pytest.raises(error) as raised:
        container.get(made.id)
    assert ROAD_API_KEY not in str(raised.value) and "['***']" in str(raised.value)


def test_a_key_shorter_than_the_scrubs_minimum_stays(server):
    session = server.session
    for key, scrubbed in (("k" * 8, "refused: ***, 127.0.0.1"), ("k" * 7, "refused: kkkkkkk, 127.0.0.1")):
        session.api_key = key
        assert session._scrub("refused: {}, 127.0.0.1".format(key)) == scrubbed
