"""Sharing that keeps its word, over the loopback broker: the creator of a container keeps every
permission whatever list of recipients names her, and a reader's local copy goes once the
broker has said that the container is gone or no longer the reader's to read."""
import datetime
import importlib
import logging

import pytest
import requests

from broker_fixtures import free_port
from norvo import container
from norvo.access import Access
from norvo.permissions import Permissions

pytestmark = pytest.mark.filterwarnings("ignore::sqlalchemy.exc.SAWarning",
                                        "ignore:The 'EncryptedType' class will change:DeprecationWarning")

HEADER = {"title": "minutes of the harbour board"}
UTC = datetime.timezone.utc
EVERY = int(Permissions())


def a_minute_ago():
    return datetime.datetime.now(UTC) - datetime.timedelta(minutes=1)


def broker_access(road, made, person):
    return road.broker.state.table("accesses")[(str(made.id), str(person.id))]


# ---- the creator keeps every permission

# How a list of recipients may name its own creator: her id in a team list, which would give
# her the recipients' default, and an Access that asks for one flag and has already expired (an
# expired access is none).
NAMING_HER = {
    "her id in a team list": lambda alice, bob: [alice.id, bob.id],
    "an expired access with one flag": lambda alice, bob: [
        Access(str(alice.id), permissions=Permissions(value=1), expiration=a_minute_ago()), bob.id],
}


@pytest.mark.parametrize("naming", sorted(NAMING_HER))
def test_a_list_naming_the_creator_leaves_her_every_permission(road, signup, login, naming):
    alice, bob, carol = signup("alice"), signup("bob"), signup("carol")
    login(alice)
    team = NAMING_HER[naming](alice, bob)
    made = container.create(HEADER, b"hers", access=team)
    # She opens it, changes its content, shares it on and changes another's access.
    opened = container.get(made.id)
    assert opened.content.data == b"hers"
    changed = container.update(opened, content=b"changed", access=[carol.id])
    container.update(changed, access=[Access(bob.id, permissions=Permissions(value=3))])
    # Named again in an update, by herself, she keeps them too.
    container.update(container.get(made.id), access=team[:1])
    record = broker_access(road, made, alice)
    assert (record["permissions"], record["expiresAt"]) == (EVERY, None)
    assert container.get(made.id).content.data == b"changed"
    assert broker_access(road, made, bob)["permissions"] == 3 and container.get(made.id, local=True)


def test_a_recipient_sharing_on_with_a_team_list_leaves_the_creator_as_she_is(road, signup, login):
    alice, bob, carol = signup("alice"), signup("bob"), signup("carol")
    login(alice)
    made = container.create(HEADER, b"hers", access=[Access(bob.id, permissions=Permissions())])
    login(bob)
    container.update(container.get(made.id), access=[Access(alice.id, permissions=Permissions(value=1)), carol.id])
    assert broker_access(road, made, alice)["permissions"] == EVERY
    assert broker_access(road, made, carol)["permissions"] == 139
    login(alice)
    assert container.update(container.get(made.id), content=b"still hers").id == made.id


# ---- the local copy follows the broker


def delete_it(made, bob):
    container.delete(made.id)


def revoke_bobs(made, bob):
    container.update(container.get(made.id), revoke=[bob.id])


@pytest.mark.parametrize("ending, refusal", [(delete_it, LookupError), (revoke_bobs, PermissionError)])
def test_the_brokers_refusal_removes_the_readers_local_copy(road, signup, login, caplog, ending, refusal):
    alice, bob = signup("alice"), signup("bob")
    login(alice)
    made = container.create(HEADER, b"content", access=[bob.id])
    login(bob)
    container.get(made.id)
    assert container.local_ids() == [made.id]
    login(alice)
    ending(made, bob)
    login(bob)
    caplog.set_level(logging.INFO, logger="norvo.container")
    with pytest.raises(refusal):
        container.get(made.id)
    lines = [r.getMessage() for r in caplog.records if r.name == "norvo.container"]
    assert len(lines) == 1 and str(made.id) in lines[0] and "local copy" in lines[0]
    assert container.local_ids() == []
    with pytest.raises(LookupError, match="not in the local store"):
        container.get(made.id, local=True)


def test_a_broker_out_of_reach_leaves_the_local_copy(road, signup, login):
    alice = signup("alice")
    login(alice)
    made = container.create(HEADER, b"content")
    server = importlib.import_module("norvo.providers.server")
    url, server.client.URL = server.client.URL, "http://127.0.0.1:{}/".format(free_port())
    try:
        with pytest.raises(requests.ConnectionError):
            container.get(made.id)
        assert container.get(made.id, local=True).content.data == b"content"
    finally:
        server.client.URL = url
