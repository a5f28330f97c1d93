"""Event retrieval with paging, against the loopback broker's event feed."""
import copy
import gc
import logging
import threading
import time
import types
import uuid
from decimal import Decimal
from fractions import Fraction

import pytest
import requests

import broker as loopback

EVENT_LOG = "norvo.providers.server.event"
TYPES = "type can only be one of ['container', 'strongbox']"
ACTIONS = "action can only be one of ['accessed', 'added', 'deleted', 'updated']"


@pytest.fixture
def queries(logged_in, monkeypatch):
    """The parameters handed to the REST client for each page (copies: the same dict is reused)."""
    seen = []
    real = logged_in.client

    def get(path, params=None, **kwargs):
        seen.append((path, copy.deepcopy(params)))
        return real.get(path, params=params, **kwargs)

    monkeypatch.setattr(logged_in.package, "client", types.SimpleNamespace(get=get))
    return seen


def ids(records):
    return [r.id for r in records]


def test_refusals_send_nothing(server, events):
    for kwargs in ({"type": "container"}, {"type": "nonsense"}, {}):
        with pytest.raises(RuntimeError, match="^Must login!$"):
            events.get(**kwargs)
    assert server.broker.log == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, KeyError, "'type'"),
    ({"container_id": uuid.uuid4()}, KeyError, "'type'"),
    ({"type": "keysFile"}, ValueError, TYPES),
    ({"type": "Container"}, ValueError, TYPES),
    ({"type": "container", "action": "created"}, ValueError, ACTIONS),
])
def test_invalid_filters(logged_in, events, kwargs, error, message):
    start = len(logged_in.broker.log)
    with pytest.raises(error) as raised:
        events.get(**kwargs)
    assert str(raised.value) == message
    assert len(logged_in.broker.log) == start


@pytest.mark.parametrize("kwargs, query", [
    ({"type": "container"}, {"type": "container", "start": 0}),
    ({"type": "strongbox"}, {"type": "keysFile", "start": 0}),
    ({"type": "container", "action": None}, {"type": "container", "start": 0}),
    ({"type": "container", "action": "added"}, {"type": "container", "start": 0, "action": "added"}),
    ({"type": "container", "container_id": None}, {"type": "container", "start": 0, "containerId": None}),
    ({"type": "container", "container_type": "notes", "starting_event_id": 57},
     {"type": "container", "start": 57, "containerType": "notes"}),
    ({"type": "container", "starting_event_id": 0, "colour": "red"}, {"type": "container", "start": 0}),
])
def test_query_building(queries, events, kwargs, query):
    assert events.get(**kwargs) == []
    assert queries == [("events", query)]


def test_pages_follow_the_last_event_id_without_duplicates(logged_in, queries, events):
    """The broker answers "start" with ids at least that value: each page repeats the last."""
    broker = logged_in.broker
    broker.events_page_size = 2
    container_id = uuid.uuid4()
    for n in range(5):
        broker.add_event(action="updated", containerId=str(container_id), containerType="notes")
    broker.add_event(type="keysFile")

    result = events.get(type="container")

    assert ids(result) == [1, 2, 3, 4, 5]
    assert [q["start"] for _, q in queries] == [0, 2, 3, 4]
    assert result[0].container_id == container_id and result[0].type == "container"
    assert ids(events.get(type="strongbox")) == [6]
    assert ids(events.get(type="container", starting_event_id=4)) == [4, 5]


@pytest.mark.parametrize("page_size, starts", [
    # A page of one only ever repeats the event asked from: each is asked for once more from
    # just above the highest id received.
    (1, [0, 1, 2, 2, 3, 3, 4, 4, 5]),
    (3, [0, 3]),   # pages of two: test_pages_follow_the_last_event_id_without_duplicates
])
def test_an_inclusive_start_of_any_page_size_gives_every_event_once(logged_in, queries, events, caplog,
                                                                    page_size, starts):
    """The loopback broker's "start" is inclusive (ids at least that value)."""
    logged_in.broker.events_page_size = page_size
    for _ in range(5):
        logged_in.broker.add_event()
    assert ids(events.get(type="container")) == [1, 2, 3, 4, 5]
    assert [q["start"] for _, q in queries] == starts
    assert not [r for r in caplog.records if r.name == EVENT_LOG and r.levelno >= logging.WARNING]


@pytest.mark.parametrize("second_page", [
    {"events": [], "hasMore": True},
    {"events": [{"eventId": 2}, {"eventId": 1}], "hasMore": True},
])
def test_continued_page_with_nothing_new_asks_once_more_from_above(logged_in, queries, events, second_page):
    broker = logged_in.broker
    first = broker.add_event()
    second = dict(broker.add_event(), eventId=2)
    broker.add_event()
    pages = iter([{"events": [first, second], "hasMore": True}, second_page])
    broker.script("events", lambda ctx: loopback.Reply.json(next(pages)), lambda ctx: loopback.Reply.json(next(pages)))
    assert ids(events.get(type="container")) == [1, 2, 3]  # the third page is the broker's own
    assert [q["start"] for _, q in queries] == [0, 2, 3]


@pytest.mark.parametrize("stuck_page", [
    {"events": [{"eventId": 2}], "hasMore": True},   # the page from 3 repeats 2 as well
    {"events": [], "hasMore": True},
])
def test_a_page_from_above_the_highest_id_that_brings_nothing_ends_with_a_warning(logged_in, queries, events,
                                                                                 caplog, stuck_page):
    broker = logged_in.broker
    first, second = broker.add_event(), broker.add_event()
    pages = iter([{"events": [first, second], "hasMore": True}, {"events": [second], "hasMore": True},
                  dict(stuck_page, events=[second] if stuck_page["events"] else [])])
    broker.script("events", *[lambda ctx: loopback.Reply.json(next(pages))] * 3)
    assert ids(events.get(type="container")) == [1, 2]
    assert [q["start"] for _, q in queries] == [0, 2, 3]
    warnings = [r.getMessage() for r in caplog.records if r.name == EVENT_LOG and r.levelno == logging.WARNING]
    assert warnings == ["Event paging stopped: the page from 3 brought no new event."]


IDLESS = {"action": "added", "type": "container", "date": "2026-01-01T00:00:00+00:00"}
NULL_ID = dict(IDLESS, eventId=None, action="updated")
FIVE = dict(IDLESS, eventId=5)

# A broker that answers every page alike, with "hasMore" true: (its page, the pages' starts,
# what is returned, the warning)
STUCK = {
    "empty": ([], [0], [], "the page from 0 brought no new event."),
    # The id-less event, equal to the one received, is no new event: after the one page from
    # above the highest id, the paging stops.
    "one without an id before one with": ([IDLESS, FIVE], [0, 5, 6], [IDLESS, FIVE],
                                          "the page from 6 brought no new event."),
}


@pytest.mark.parametrize("case", STUCK)
def test_a_page_that_brings_nothing_to_go_on_with_ends_the_paging(logged_in, queries, events, loaded, caplog, case):
    page, starts, returned, warning = STUCK[case]
    logged_in.broker.script("events", *[loopback.Reply.json({"events": page, "hasMore": True})] * 8)
    events.get(type="container")
    assert loaded == [returned]
    assert [q["start"] for _, q in queries] == starts
    warnings = [r.getMessage() for r in caplog.records if r.name == EVENT_LOG and r.levelno == logging.WARNING]
    assert warnings == ["Event paging stopped: " + warning]


@pytest.mark.parametrize("last", [IDLESS, NULL_ID], ids=["without eventId", "with a null eventId"])
@pytest.mark.parametrize("pages_before", [0, 2])
def test_a_continued_page_whose_last_event_has_no_id_raises_key_error(logged_in, queries, events, loaded, caplog,
                                                                      last, pages_before):
    """The feed cannot go on from there: what came so far is no result to take for the whole."""
    broker = logged_in.broker
    broker.events_page_size = 2
    for _ in range(2 * pages_before + 1):
        broker.add_event()
    # After `pages_before` pages of the broker's own, the next page ends with `last`.
    broker.script("events", *[None] * pages_before,
                  lambda ctx: loopback.Reply.json({"events": [broker.state.events[-1], last], "hasMore": True}))
    with pytest.raises(KeyError) as raised:
        events.get(type="container")
    assert raised.value.args == ("eventId",)
    assert len(queries) == pages_before + 1 and loaded == []
    assert not [r for r in caplog.records if r.name == EVENT_LOG and r.levelno >= logging.WARNING]


def test_an_empty_first_page_that_says_more_follow_gives_no_events(logged_in, events):
    logged_in.broker.script("events", loopback.Reply.json({"events": [], "hasMore": True}))
    assert events.get(type="container") == []


def test_schema_errors_are_logged_and_the_records_returned(logged_in, events, caplog):
    logged_in.broker.add_event()
    logged_in.broker.add_event(date="not a date")
    result = events.get(type="container")
    assert len(result) == 2
    warnings = [r.getMessage() for r in caplog.records if r.name == EVENT_LOG and r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Schema load errors: ") and "date" in warnings[0]


def test_failed_page_passes_the_client_error_through(logged_in, events, sleeps):
    logged_in.broker.events_page_size = 1
    logged_in.broker.add_event()
    logged_in.broker.add_event()
    logged_in.broker.script("events", lambda ctx: None, 404)
    with pytest.raises(requests.HTTPError, match="  Request ID: "):
        events.get(type="container")
    logged_in.broker.script("events", *[502] * 10)
    with pytest.raises(logged_in.client.HttpServiceUnavailableError):
        events.get(type="container")
    assert len(sleeps) == 9


def test_trace_and_debug_lines(logged_in, events, caplog, debug_traces):
    logged_in.broker.add_event()
    result = events.get(type="container")
    lines = [r.getMessage() for r in caplog.records if r.name == EVENT_LOG]
    assert lines == [
        "get(, {'type': 'container'})",
        "Retrieving events: {'type': 'container'}",
        "Events: {}".format(result),
        "get(...) --> {}".format(result),
    ]


@pytest.fixture
def loaded(events, monkeypatch):
    """The event objects `get` hands to the schema, as they came."""
    handed = []

    class Schema(object):
        def __init__(self, many):
            assert many is True

        def load(self, objects):
            handed.append(list(objects))
            return types.SimpleNamespace(errors={}, data=objects)

    monkeypatch.setattr(events, "EventSchema", Schema)
    return handed


def nested(leaf, depth):
    """`leaf` inside `depth` objects and lists in turn, built without recursion."""
    value = leaf
    for level in range(depth):
        value = [value] if level % 2 else {"in": value}
    return value


def event(event_id):
    return {"eventId": event_id, "action": "added", "type": "container"}


@pytest.mark.parametrize("pages, kept", [
    ([["9"], ["9", "10"]], ["9", "10"]),                       # ids as text: "10" sorts before "9"
    ([[5, 3], [3, 4, 6]], [5, 3, 4, 6]),                       # a page out of order
    ([[1], ["1", 1, 2]], [1, "1", 2]),                         # text and number are two ids
    ([[1, 1, 2], [2.0, 3]], [1, 2, 3]),                        # repeats within a page; 2.0 equals 2
    ([[[1], {"a": 1}], [[1], {"a": 1}, [2]]], [[1], {"a": 1}, [2]]),  # ids that do not hash
    ([[None, 7], [None, 7, 8]], [None, 7, 8]),                 # without an id, compared whole
    ([[nested(1, 40)], [nested(1, 40), nested(2, 40)]], [nested(1, 40), nested(2, 40)]),  # ids nested deep
    ([[1, True, 1.0], [0, False, -0.0]], [1, 0]),              # a bool and a float equal an int
    ([[2**70, 2.0**70, -2**70], [-2.0**70, 2**70 + 1]], [2**70, -2**70, 2**70 + 1]),  # past 64 bits
    ([[2**63, 2.0**63, -2**63, -2.0**63, 2**64]], [2**63, -2**63, 2**64]),
    ([[2**53 + 1, 2.0**53, 0.5, 0.5]], [2**53 + 1, 2.0**53, 0.5]),  # the int is no float's
    ([[5, 5 + (2**61 - 1), -5, -5 - (2**61 - 1)]], [5, 5 + (2**61 - 1), -5, -5 - (2**61 - 1)]),  # one Python hash
])
def test_only_true_repeats_are_dropped(logged_in, events, loaded, pages, kept):
    replies = [{"events": [event(i) for i in page], "hasMore": n < len(pages) - 1} for n, page in enumerate(pages)]
    logged_in.broker.script("events", *[lambda ctx, r=r: loopback.Reply.json(r) for r in replies])
    events.get(type="container")
    assert [e["eventId"] for e in loaded[0]] == kept
    assert logged_in.broker.pending("events") == []


def test_the_pages_are_fetched_as_the_user_logged_in_when_it_started(logged_in, events, monkeypatch):
    """Another thread logs Bob in between two pages: the next page is not asked for in his name."""
    from broker_fixtures import make_user

    broker, session, real = logged_in.broker, logged_in.session, logged_in.client
    broker.events_page_size = 1
    for _ in range(3):
        broker.add_event()
    bob = make_user()
    broker.register_user(bob)

    def get(path, **kwargs):
        reply = real.get(path, **kwargs)
        thread = threading.Thread(target=session.authenticate, args=(real, bob))
        thread.start()
        thread.join(20)
        return reply

    monkeypatch.setattr(logged_in.package, "client", types.SimpleNamespace(get=get))
    start = len(broker.log)
    with pytest.raises(RuntimeError, match="^<User {}> is no longer logged in".format(logged_in.user.id)):
        events.get(type="container")
    assert [(e.route, e.user) for e in broker.log[start:]] == [
        ("events", str(logged_in.user.id)), ("time", None), ("login", None)]
    # Outside the call nothing stays bound: Bob's own retrieval goes out as Bob.
    monkeypatch.setattr(logged_in.package, "client", real)
    assert len(events.get(type="container")) == 3
    assert broker.log[-1].user == str(bob.id)


def deep_event(leaf, depth):
    return dict(IDLESS, changes={"deep": nested(leaf, depth)})


# Leaves of two events without an id that differ only there, and whether the second is a
# repeat of the first (when it equals it, as == finds it).
DEEP_LEAVES = [
    (1, 2, False),
    ("x", "y", False),
    (1, 1, True),
    (1, 1.0, True),
    ({"a": 1, "b": [2]}, {"b": [2], "a": 1}, True),
    ({"a": 1, "b": [2]}, {"a": 1, "b": [3]}, False),
    ([1, 2], [1, 2, 3], False),
    (1, True, True),
    (0, -0.0, True),
    (False, -0.0, True),
    (2**70, 2.0**70, True),
    (-2**70, -2.0**70, True),
    (-2**70, 2**70, False),
    (5, 5 + (2**61 - 1), False),  # one Python hash
]

# Numbers that no JSON decoder gives, in values handed over as decoded: equal to an int or a
# float, they are repeats of it.
HANDED_LEAVES = [
    (Decimal(5), 5, True),
    (Decimal(2**70), 2.0**70, True),
    (Fraction(1, 2), 0.5, True),
    (complex(3, 0), 3, True),
    (Fraction(1), True, True),
    (Decimal("5.5"), 5, False),
]


@pytest.mark.parametrize("depth, first, second, repeat",
                         [(depth, *leaves) for depth in (40, 100_000) for leaves in DEEP_LEAVES] +
                         [(100_000, *leaves) for leaves in HANDED_LEAVES])
def test_events_without_an_id_nested_deep_are_compared_whole(logged_in, events, loaded, monkeypatch,
                                                            depth, first, second, repeat):
    page = [deep_event(first, depth), deep_event(second, depth), deep_event(first, depth)]
    kept = page[:1] if repeat else page[:2]
    if depth < 1000:
        logged_in.broker.script("events", loopback.Reply.json({"events": page, "hasMore": False}))
    else:
        # Deeper than a JSON decoder reads: the page is handed over as decoded.
        reply = types.SimpleNamespace(json=lambda: {"events": page, "hasMore": False})
        monkeypatch.setattr(logged_in.package, "client", types.SimpleNamespace(get=lambda path, params: reply))
    events.get(type="container")
    [handed] = loaded
    if depth < 1000:
        assert handed == kept
    else:  # == itself would recurse as deep as the records go
        assert len(handed) == len(kept) and all(got is sent for got, sent in zip(handed, kept))


def paging_takes_time_linear(logged_in, events, make_event):
    """Whether paging one page of `make_event(n)` for n in range(count) takes time linear in
    count. Each page read whole, with the real schema; the CPU time of this thread only (the
    broker's own thread is not counted), without the cyclic collector."""

    def cpu_times(count):
        page = {"events": [make_event(n) for n in range(count)], "hasMore": False}
        while True:
            logged_in.broker.script("events", loopback.Reply.json(page))
            # The collector's passes over every object alive, the test's own pages among them,
            # are none of the paging's cost.
            gc.collect()
            gc.disable()
            try:
                start = time.thread_time()
                got = events.get(type="container")
                spent = time.thread_time() - start
            finally:
                gc.enable()
            assert len(got) == count
            yield spent

    # Four times the events: four times the time, with room for a loaded machine; one compared
    # with every earlier one would take sixteen times. The best of a few repeats, each size
    # repeated only while it may still change the outcome: where the cost grows with the square,
    # the larger page takes tens of seconds a call.
    small = min(t for _, t in zip(range(3), cpu_times(1000)))
    bound = 4 * 2 * small
    large = []
    for spent in cpu_times(4000):
        large.append(spent)
        if spent < bound or spent > 2 * bound or len(large) == 3:
            break
    assert min(large) < bound, (small, large)


def test_paging_events_without_an_id_nested_deep_takes_time_linear_in_their_number(logged_in, events):
    paging_takes_time_linear(logged_in, events, lambda n: deep_event(n, 40))


def crafted(n):
    """Distinct ints that all share one Python hash, an int's hash being its value modulo
    2**61 - 1; alike in all but their lowest digits, so that == reads each pair to its end."""
    return (2**2000 + n) * (2**61 - 1) + 12345


@pytest.mark.parametrize("make_event", [
    lambda n: event(crafted(n)),
    lambda n: event(-crafted(n)),
    lambda n: deep_event(crafted(n), 4),
], ids=["ids", "negative ids", "nested in events without an id"])
def test_paging_distinct_ints_that_share_a_python_hash_takes_time_linear_in_their_number(logged_in, events,
                                                                                        make_event):
    assert len({hash(crafted(n)) for n in range(4000)}) == 1
    paging_takes_time_linear(logged_in, events, make_event)
