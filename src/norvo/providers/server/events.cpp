// norvo.providers.server.events: the broker's event feed, page by page.
//
// Keyword filters become the query of the "events" endpoint; pages are followed through
// "hasMore", each continued page asked for from the last event id received (or, after a page
// that brought nothing new, once from just above the highest); repeats of an event already
// received are dropped, a page that brings nothing new ends the paging, a continued page whose
// last event has no id to go on from raises KeyError, and all events are then loaded at once
// into Event records.
#include "calls.hpp"
#include "errors.hpp"
#include "imports.hpp"
#include "interpreter.hpp"
#include "module.hpp"
#include "scope.hpp"

#include "norvo/core/crypto.hpp"
#include "norvo/core/siphash.hpp"

#include <array>
#include <cmath>
#include <cstdint>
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

// A received value can be crafted by a hostile broker, and Python's own hashes of numbers are
// public arithmetic: every int is its value modulo 2**61 - 1, so k * (2**61 - 1) + c for any k
// all share one hash, and a page of them would be compared one with every other. The hashes
// here are therefore keyed, by SipHash-1-3 over 64-bit words under a key drawn once per process
// from OpenSSL, so that no collision can be worked out in advance.
using Key = std::array<std::uint64_t, 2>;

const Key& hash_key() {
    static const Key key = [] {
        Key k{};
        norvo::core::random_bytes({reinterpret_cast<std::uint8_t*>(k.data()), sizeof k});
        return k;
    }();
    return key;
}

// The first word of every hashed message says what it holds, so that no two kinds of value can
// be read as the same words.
enum Tag : std::uint64_t { SMALL_INT = 1, BIG_INT, PYTHON_HASH, LIST, OBJECT, OBJECT_ITEM };

class Keyed {
public:
    explicit Keyed(Tag tag) : hash_(hash_key()[0], hash_key()[1]) { hash_.add(tag); }

    Keyed& add(std::uint64_t word) {
        hash_.add(word);
        return *this;
    }

    std::uint64_t done() { return hash_.done(); }

private:
    norvo::core::SipHash13 hash_;
};

std::uint64_t small_int_hash(long long value) { return Keyed(SMALL_INT).add(static_cast<std::uint64_t>(value)).done(); }

// An int (a bool among them) by its whole two's-complement value: in one word when it fits,
// else as its bytes, as many as its size needs, so that equal ints give the same words.
std::uint64_t int_hash(PyObject* value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return small_int_hash(small);
    std::size_t bits = _PyLong_NumBits(value);
    if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    std::size_t size = bits / 8 + 1;  // room for the sign bit
    std::vector<unsigned char> bytes((size + 7) / 8 * 8, 0);
#if PY_VERSION_HEX >= 0x030D0000
    if (PyLong_AsNativeBytes(value, bytes.data(), static_cast<Py_ssize_t>(size), Py_ASNATIVEBYTES_LITTLE_ENDIAN) < 0)
        throw py::error_already_set();
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), bytes.data(), size, 1, 1) < 0)
        throw py::error_already_set();
#endif
    Keyed h(BIG_INT);
    h.add(size);
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        h.add(word);
    }
    return h.done();
}

// Python's own hash, keyed. It is kept for what the keyed int hash does not read: text (whose
// hash is already keyed per process, the defence every Python dict relies on), None, and floats
// that are not integers. Those cannot be crowded into one hash: such a float is a / 2**b in
// lowest terms, a odd and below 2**53, 1 <= b <= 1074, and hashes as a * 2**-b modulo
// 2**61 - 1; multiplying by a power of two modulo 2**61 - 1 turns the 61 bits round, so for one
// hash value a is fixed by b modulo 61, and only for the few turns that leave the top 8 of the
// 61 bits clear (no more than 6), at most 18 values of b each: a hundred floats at most.
std::optional<std::uint64_t> python_hash(PyObject* value) {
    Py_hash_t h = PyObject_Hash(value);
    if (h == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return Keyed(PYTHON_HASH).add(static_cast<std::uint64_t>(h)).done();
}

// A float equal to an int (2.0 == 2, -0.0 == 0, 2.0**70 == 2**70) hashes as that int.
std::optional<std::uint64_t> float_hash(PyObject* value, double d) {
    if (!std::isfinite(d) || std::floor(d) != d) return python_hash(value);
    if (d >= -0x1p63 && d < 0x1p63) return small_int_hash(static_cast<long long>(d));
    py::object whole = norvo::bind::steal(PyLong_FromDouble(d));
    return int_hash(whole.ptr());
}

// The hash of a value that is neither a list nor an object, as equal values share it. The JSON
// decoder gives text, ints, floats, bools and None; a number of another kind (handed over as
// decoded: a Decimal, a Fraction, a subclass) that equals an int hashes as that int too, and
// any other keeps its own hash, as it would in a set.
std::optional<std::uint64_t> leaf_hash(PyObject* value) {
    if (PyLong_CheckExact(value) || PyBool_Check(value)) return int_hash(value);
    if (PyFloat_CheckExact(value)) return float_hash(value, PyFloat_AS_DOUBLE(value));
    if (PyUnicode_CheckExact(value) || value == Py_None) return python_hash(value);
    if (PyLong_Check(value)) return int_hash(value);
    if (PyFloat_Check(value)) return float_hash(value, PyFloat_AsDouble(value));
    if (PyComplex_Check(value)) {
        if (PyComplex_ImagAsDouble(value) != 0.0) return python_hash(value);
        return float_hash(value, PyComplex_RealAsDouble(value));
    }
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number && number->nb_int) {
        PyObject* whole = PyNumber_Long(value);
        if (!whole) {
            // No int (an infinity, a NaN): then it equals none.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                throw py::error_already_set();
            PyErr_Clear();
            return python_hash(value);
        }
        py::object held = norvo::bind::steal(whole);
        int same = PyObject_RichCompareBool(value, whole, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return int_hash(whole);
    }
    return python_hash(value);
}

// A hash of a decoded JSON value that equal values share (1, 1.0 and True among them): objects
// by their items in any order, lists by their items in order. None for a value holding
// something of a kind it does not know that gives no hash. However deep the value, it is read
// on a stack of its own: a broker's reply nested thousands deep must neither exhaust the
// thread's stack nor fall back on comparing events one by one.
struct HashFrame {
    py::object container;  // held, so that no hash of an item can free what is still walked
    bool dict;
    Py_ssize_t at;
    Keyed list;          // lists: their items so far, in order
    std::uint64_t sum;   // objects: their items so far, summed so that the order does not count
    std::uint64_t key;   // objects: the hash of the key whose value is being read
};

void fold(HashFrame& frame, std::uint64_t item) {
    if (frame.dict)
        frame.sum += Keyed(OBJECT_ITEM).add(frame.key).add(item).done();
    else
        frame.list.add(item);
}

std::uint64_t close(HashFrame& frame) {
    if (!frame.dict) return frame.list.done();
    return Keyed(OBJECT).add(static_cast<std::uint64_t>(PyDict_GET_SIZE(frame.container.ptr()))).add(frame.sum).done();
}

std::optional<std::uint64_t> whole_hash(py::handle value) {
    std::vector<HashFrame> stack;
    py::object next = py::reinterpret_borrow<py::object>(value);
    while (true) {
        PyObject* v = next.ptr();
        if (PyDict_CheckExact(v)) {
            stack.push_back({std::move(next), true, 0, Keyed(OBJECT), 0, 0});
        } else if (PyList_CheckExact(v)) {
            stack.push_back({std::move(next), false, 0, Keyed(LIST), 0, 0});
        } else {
            auto h = leaf_hash(v);
            if (!h) return std::nullopt;
            if (stack.empty()) return *h;
            fold(stack.back(), *h);
        }
        // On to the next item still to read, closing each container read to its end.
        while (true) {
            HashFrame& frame = stack.back();
            PyObject* container = frame.container.ptr();
            if (frame.dict) {
                PyObject *key = nullptr, *item = nullptr;
                if (PyDict_Next(container, &frame.at, &key, &item)) {
                    // Held: the key's hash may run code of its own.
                    py::object held_key = py::reinterpret_borrow<py::object>(key);
                    next = py::reinterpret_borrow<py::object>(item);
                    auto k = leaf_hash(key);
                    if (!k) return std::nullopt;
                    stack.back().key = *k;
                    break;
                }
            } else if (frame.at < PyList_GET_SIZE(container)) {
                next = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(container, frame.at++));
                break;
            }
            std::uint64_t done = close(frame);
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
            // nothing new either, the paging ends there with a warning, with the events received
            // so far. A continued page whose last event has no id (missing or null) to go on
            // from raises KeyError "eventId". The pages are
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
                    // Without the last event's id the feed cannot go on, and what came so far is
                    // not the whole of it: the caller gets no part of a feed to take for the whole.
                    py::object next = event_id(last);
                    if (next.is_none()) norvo::bind::raise(PyExc_KeyError, "eventId");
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
