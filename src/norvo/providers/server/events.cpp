// norvo.providers.server.events: the broker's event feed, page by page.
//
// Keyword filters become the query of the "events" endpoint; pages are followed through
// "hasMore", each continued page asked for from the last event id received (or, after a page
// that brought nothing new, once from just above the highest); repeats of an event already
// received are dropped, a page that brings nothing new ends the paging, and all events are
// then loaded at once into Event records.
#include "calls.hpp"
#include "errors.hpp"
#include "imports.hpp"
#include "interpreter.hpp"
#include "module.hpp"
#include "scope.hpp"

#include <optional>
#include <utility>
#include <vector>

using norvo::bind::truthy;

namespace {

constexpr const char* TYPE_ERROR = "type can only be one of {types}";
constexpr const char* ACTION_ERROR = "action can only be one of {actions}";

bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_integer(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// The id just above `highest` (an integer), to ask from when a page from `highest` only
// repeats it.
py::object step_past(py::handle highest) { return norvo::bind::steal(PyNumber_Add(highest.ptr(), py::int_(1).ptr())); }

// The event id of an event object, or None when it carries none.
py::object event_id(py::handle item) {
    if (PyDict_Check(item.ptr())) {
        PyObject* id = PyDict_GetItemWithError(item.ptr(), NORVO_NAME("eventId").ptr());
        if (!id && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(id ? id : Py_None);
    }
    if (PyMapping_Check(item.ptr()) && !PySequence_Check(item.ptr()) && contains(item, NORVO_NAME("eventId")))
        return item[NORVO_NAME("eventId")];
    return py::none();
}

// A hash of a decoded JSON value that equal values share, as their own hashes do (1, 1.0 and
// True among them): objects by their items in any order, lists by their items in order. None
// for a value holding something of a kind it does not know that gives no hash. However deep the
// value, it is read on a stack of its own: a broker's reply nested thousands deep must neither
// exhaust the thread's stack nor fall back on comparing events one by one.
struct HashFrame {
    py::object container;  // held, so that no hash of an item can free what is still walked
    bool dict;
    Py_ssize_t at;
    Py_uhash_t sum;
    Py_uhash_t key;  // objects: the hash of the key whose value is being read
};

void fold(HashFrame& frame, Py_uhash_t item) {
    if (frame.dict)
        // Summed, so that the order of the items does not count.
        frame.sum += (frame.key * 1000003u) ^ item;
    else
        frame.sum = (frame.sum ^ item) * 1000003u;
}

std::optional<Py_uhash_t> whole_hash(py::handle value) {
    std::vector<HashFrame> stack;
    py::object next = py::reinterpret_borrow<py::object>(value);
    while (true) {
        PyObject* v = next.ptr();
        if (PyDict_CheckExact(v)) {
            stack.push_back({std::move(next), true, 0, 0x345678u + static_cast<Py_uhash_t>(PyDict_GET_SIZE(v)), 0});
        } else if (PyList_CheckExact(v)) {
            stack.push_back({std::move(next), false, 0, 0x27d4eb2fu, 0});
        } else {
            Py_hash_t h = PyObject_Hash(v);
            if (h == -1) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                return std::nullopt;
            }
            if (stack.empty()) return static_cast<Py_uhash_t>(h);
            fold(stack.back(), static_cast<Py_uhash_t>(h));
        }
        // On to the next item still to read, closing each container read to its end.
        while (true) {
            HashFrame& frame = stack.back();
            PyObject* container = frame.container.ptr();
            if (frame.dict) {
                PyObject *key = nullptr, *item = nullptr;
                if (PyDict_Next(container, &frame.at, &key, &item)) {
                    Py_hash_t k = PyObject_Hash(key);
                    if (k == -1) {
                        PyErr_Clear();
                        return std::nullopt;
                    }
                    frame.key = static_cast<Py_uhash_t>(k);
                    next = py::reinterpret_borrow<py::object>(item);
                    break;
                }
            } else if (frame.at < PyList_GET_SIZE(container)) {
                next = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(container, frame.at++));
                break;
            }
            Py_uhash_t done = frame.sum;
            stack.pop_back();
            if (stack.empty()) return done;
            fold(stack.back(), done);
        }
    }
}

// Whether two received values are equal, as == finds them: lists item by item in order,
// objects by their keys, each pair of items equal when it is the same object or compares
// equal. Read on a stack of its own like the hash, so that two values nested deeper than the
// interpreter's recursion limit compare all the same, in time linear in their size.
struct EqualFrame {
    py::object a, b;
    bool dict;
    Py_ssize_t at;
};

bool whole_equal(py::handle a, py::handle b) {
    // The values themselves are compared as before, by ==, not by identity.
    if (!(PyDict_CheckExact(a.ptr()) && PyDict_CheckExact(b.ptr())) &&
        !(PyList_CheckExact(a.ptr()) && PyList_CheckExact(b.ptr())))
        return norvo::bind::compares(a, b);
    std::vector<EqualFrame> stack;
    // Whether the pair can still be equal; a pair of lists or of objects is read later.
    auto open = [&stack](py::object x, py::object y) {
        PyObject *first = x.ptr(), *second = y.ptr();
        if (first == second) return true;
        bool dicts = PyDict_CheckExact(first) && PyDict_CheckExact(second);
        if (dicts || (PyList_CheckExact(first) && PyList_CheckExact(second))) {
            Py_ssize_t size = dicts ? PyDict_GET_SIZE(first) : PyList_GET_SIZE(first);
            if (size != (dicts ? PyDict_GET_SIZE(second) : PyList_GET_SIZE(second))) return false;
            stack.push_back({std::move(x), std::move(y), dicts, 0});
            return true;
        }
        int same = PyObject_RichCompareBool(first, second, Py_EQ);
        if (same < 0) throw py::error_already_set();
        return same == 1;
    };
    open(py::reinterpret_borrow<py::object>(a), py::reinterpret_borrow<py::object>(b));
    while (!stack.empty()) {
        EqualFrame& frame = stack.back();
        PyObject *pa = frame.a.ptr(), *pb = frame.b.ptr();
        py::object x, y;
        if (frame.dict) {
            PyObject *key = nullptr, *item = nullptr;
            if (!PyDict_Next(pa, &frame.at, &key, &item)) {
                stack.pop_back();
                continue;
            }
            x = py::reinterpret_borrow<py::object>(item);
            py::object held_key = py::reinterpret_borrow<py::object>(key);
            PyObject* other = PyDict_GetItemWithError(pb, held_key.ptr());
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            y = py::reinterpret_borrow<py::object>(other);
        } else {
            if (frame.at >= PyList_GET_SIZE(pa) || frame.at >= PyList_GET_SIZE(pb)) {
                bool same_size = PyList_GET_SIZE(pa) == PyList_GET_SIZE(pb);
                stack.pop_back();
                if (!same_size) return false;
                continue;
            }
            x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pa, frame.at));
            y = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pb, frame.at));
            ++frame.at;
        }
        // `frame` is not used past this point: opening a pair may move the stack.
        if (!open(std::move(x), std::move(y))) return false;
    }
    return true;
}

// The event ids, or the events without one, received in one call. One is a repeat only when it
// equals one received before, whatever its type and the order in which they came: they are
// kept by their whole hash, any that gives none compared one by one.
class Received {
public:
    // Whether `value` is new; it is counted as received from now on.
    bool add(py::handle value) {
        auto h = whole_hash(value);
        if (!h) {
            for (py::handle seen : unhashable_)
                if (whole_equal(seen, value)) return false;
            unhashable_.append(value);
            return true;
        }
        py::int_ key(static_cast<unsigned long long>(*h));
        PyObject* bucket = PyDict_GetItemWithError(buckets_.ptr(), key.ptr());
        if (!bucket && PyErr_Occurred()) throw py::error_already_set();
        if (bucket) {
            for (py::handle seen : py::reinterpret_borrow<py::list>(bucket))
                if (whole_equal(seen, value)) return false;
            if (PyList_Append(bucket, value.ptr()) != 0) throw py::error_already_set();
            return true;
        }
        py::list fresh;
        fresh.append(value);
        if (PyDict_SetItem(buckets_.ptr(), key.ptr(), fresh.ptr()) != 0) throw py::error_already_set();
        return true;
    }

private:
    py::dict buckets_;
    py::list unhashable_;
};

constexpr const char* GET_DOC = R"(Retrieves all events matching the filters, page after page.

:param type: "container" or "strongbox" (required)
:param container_id: only events of this container (a UUID)
:param container_type: only events of containers of this type
:param action: None, or one of "accessed", "added", "deleted", "updated"
:param starting_event_id: the first event id wanted (events with an id at least this value)
:return: the list of Event records, in the order they arrived
)";

}  // namespace

NORVO_MODULE(events, m, .doc = "Event retrieval from the broker's feed, with paging.", .signatures = false) {
    m.attr("log") = norvo::bind::logger("norvo.providers.server.event");
    m.attr("server") = norvo::bind::import("norvo.providers.server");
    m.attr("EventSchema") = norvo::bind::import("norvo.event").attr("EventSchema");
    py::object decorators = norvo::bind::import("norvo.decorators");
    m.attr("logged") = decorators.attr("logged");
    m.attr("login_required") = decorators.attr("login_required");

    norvo::bind::Globals g(m);

    py::object body = py::cpp_function(
        [g](py::kwargs kwargs) -> py::object {
            py::object log = g["log"];
            log.attr("debug")("Retrieving events: %s", kwargs);

            py::list types;
            types.append("container");
            types.append("strongbox");
            py::object event_type = kwargs["type"];
            if (!contains(types, event_type))
                norvo::bind::raise(py::handle(PyExc_ValueError), py::str(TYPE_ERROR).format(py::arg("types") = types));
            if (norvo::bind::compares(event_type, py::str("strongbox"))) event_type = py::str("keysFile");

            py::dict params;
            params["type"] = event_type;
            params["start"] = 0;
            if (kwargs.contains("container_id")) params["containerId"] = kwargs["container_id"];
            if (kwargs.contains("container_type")) params["containerType"] = kwargs["container_type"];
            if (kwargs.contains("action") && !py::object(kwargs["action"]).is_none()) {
                py::list actions;
                for (const char* a : {"accessed", "added", "deleted", "updated"}) actions.append(a);
                py::object action = kwargs["action"];
                if (!contains(actions, action))
                    norvo::bind::raise(py::handle(PyExc_ValueError), py::str(ACTION_ERROR).format(py::arg("actions") = actions));
                params["action"] = action;
            }
            if (kwargs.contains("starting_event_id")) params["start"] = kwargs["starting_event_id"];

            // A broker may answer "start" with the events whose id is at least that value, so a
            // continued page can begin with the last event already received: an event received
            // before in this call (by its id, or whole when it has none) is dropped. A page that
            // brings nothing new, though more are said to follow, is asked for once more from
            // just above the highest integer id received: a broker sending a page of one event
            // would otherwise repeat it for ever. When there is no such id, or that page brings
            // nothing new either, or the last event of a page has no id to go on from, the
            // paging ends there with a warning, with the events received so far. The pages are
            // fetched as the user logged in now: one logging in meanwhile does not get the rest
            // of them asked for in their name.
            py::list events;
            py::object session = g["server"].attr(NORVO_NAME("session"));
            py::object binding = session.attr(NORVO_NAME("bound_to"))(session.attr(NORVO_NAME("user")));
            norvo::bind::with_context(binding, [&](py::object) {
                Received received;
                Received received_whole;
                py::object highest = py::none();
                bool stepped_past = false;
                while (true) {
                    static const py::handle by_params = norvo::server::keyword_names({"params"});
                    py::object client = g["server"].attr(NORVO_NAME("client"));
                    py::object reply = norvo::server::call_method(client, NORVO_NAME("get"), by_params,
                                                                  NORVO_NAME("events"), params);
                    py::object response = norvo::server::call_method(reply, NORVO_NAME("json"), {});
                    py::object page = response["events"];
                    py::object last;
                    std::size_t fresh = 0;
                    for (py::handle item : page) {
                        last = py::reinterpret_borrow<py::object>(item);
                        py::object id = event_id(item);
                        if (!(id.is_none() ? received_whole.add(item) : received.add(id))) continue;
                        events.append(item);
                        ++fresh;
                        if (is_integer(id) && (highest.is_none() || norvo::bind::compares(id, highest, Py_GT)))
                            highest = id;
                    }
                    if (!truthy(response["hasMore"])) break;
                    if (fresh == 0) {
                        if (stepped_past || highest.is_none()) {
                            log.attr("warning")("Event paging stopped: the page from %s brought no new event.",
                                                params["start"]);
                            break;
                        }
                        params["start"] = step_past(highest);
                        stepped_past = true;
                        continue;
                    }
                    py::object next = event_id(last);
                    if (next.is_none()) {
                        log.attr("warning")(
                            "Event paging stopped: the last event of the page from %s has no event id to go on from.",
                            params["start"]);
                        break;
                    }
                    params["start"] = next;
                    stepped_past = false;
                }
            });

            py::object result = g["EventSchema"](py::arg("many") = true).attr("load")(events);
            py::object errors = result.attr("errors");
            if (truthy(errors)) log.attr("warning")("Schema load errors: %s", errors);
            py::object data = result.attr("data");
            log.attr("debug")("Events: %s", data);
            return data;
        },
        py::name("get"), py::scope(m), py::doc(GET_DOC));

    py::object guarded = g["login_required"](g["server"])(body);
    m.attr("get") = g["logged"](g["log"])(guarded);
}
