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
// for a value nested deeper than this reads, or of a kind it does not know.
constexpr int WHOLE_DEPTH = 32;

std::optional<Py_uhash_t> whole_hash(py::handle value, int depth = 0) {
    if (depth > WHOLE_DEPTH) return std::nullopt;
    if (PyDict_CheckExact(value.ptr())) {
        Py_uhash_t sum = 0x345678u + static_cast<Py_uhash_t>(PyDict_GET_SIZE(value.ptr()));
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(value.ptr(), &at, &key, &item)) {
            Py_hash_t k = PyObject_Hash(key);
            if (k == -1) {
                PyErr_Clear();
                return std::nullopt;
            }
            auto v = whole_hash(item, depth + 1);
            if (!v) return std::nullopt;
            // Summed, so that the order of the items does not count.
            sum += (static_cast<Py_uhash_t>(k) * 1000003u) ^ *v;
        }
        return sum;
    }
    if (PyList_CheckExact(value.ptr())) {
        Py_uhash_t h = 0x27d4eb2fu;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            auto v = whole_hash(PyList_GET_ITEM(value.ptr(), i), depth + 1);
            if (!v) return std::nullopt;
            h = (h ^ *v) * 1000003u;
        }
        return h;
    }
    Py_hash_t h = PyObject_Hash(value.ptr());
    if (h == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<Py_uhash_t>(h);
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
                if (norvo::bind::compares(seen, value)) return false;
            unhashable_.append(value);
            return true;
        }
        py::int_ key(static_cast<unsigned long long>(*h));
        PyObject* bucket = PyDict_GetItemWithError(buckets_.ptr(), key.ptr());
        if (!bucket && PyErr_Occurred()) throw py::error_already_set();
        if (bucket) {
            for (py::handle seen : py::reinterpret_borrow<py::list>(bucket))
                if (norvo::bind::compares(seen, value)) return false;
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
