// A thread that the interpreter's exit ends while it is inside a call of the library parks
// where it is, before any frame is unwound: the library's entry into its own bodies registers
// a handler of glibc's for the length of the call.
//
// While the interpreter finalizes, a thread other than the finalizing one that asks for the
// interpreter lock back is ended by pthread_exit (CPython 3.11 to 3.13; 3.14 parks such a thread
// itself). The `cryptography` package lets the lock go inside its own native frames: its key
// operations release it outright, and any of its calls may run Python code that gives the lock
// up at a switch, such as the abstract class's instance check that each cipher context, hash,
// key derivation and key operation makes of its arguments, or the collector's finalizers. The
// forced unwind of pthread_exit would then cross the package's frames, which abort the process
// ("FATAL: exception not rethrown"), before it reached any frame of the library that could park
// the thread (gil.hpp). A list of the calls that may get there would never be complete: the
// store's cell engine calls the package from sqlalchemy-utils' AesEngine, whose encrypt and
// _update_key make cipher contexts and hashes in Python code the library only calls. So the
// handler is registered wherever the library's code begins to run: pybind11's dispatcher, which
// every function, method and property a module binds with pybind11 goes through (the build
// wraps PyCMethod_New, which pybind11 makes each of them with, to swap in the one below); the
// callables of callable.hpp; and a module's load (NORVO_MODULE). Whatever the library calls from
// there, and whatever that calls, runs with it.
//
// What it relies on, glibc's cleanup records:
// - _pthread_cleanup_push and _pthread_cleanup_pop keep a list of records for each thread. It
//   is the interface of LinuxThreads' pthread_cleanup_push macro, which glibc still exports and
//   honours for the programs built with it; the macro itself has long used other means (a jump
//   buffer in C built without exceptions, a scope's clean-up otherwise).
// - pthread_exit unwinds with _Unwind_ForcedUnwind and glibc's stop function, which the
//   unwinder calls for each frame before that frame's personality routine. For each frame the
//   stop function first runs every listed record that leaving the frame abandons: one at or
//   below the frame's canonical frame address, addresses measured down from the top of the
//   thread's stack, so that anything outside the stack lies below every frame. A record on the
//   heap is therefore run at the very first frame, glibc's own, before any frame of the
//   package or of anyone else is unwound.
// - The handler parks the thread (park_for_good) when the interpreter finalizes; otherwise it
//   returns, glibc takes the record off the list, and the unwind goes on as it would have.
//
// What a maintainer must keep true between a call's entry and its return:
// - No longjmp (or siglongjmp) out past the entry: the entry would never take its record off
//   the list, and the thread's next unwind would run a record whose call has long returned.
// - No C cancellation cleanup registered inside the call (pthread_cleanup_push in C built
//   without exceptions): glibc runs only the records newer than the newest such jump buffer
//   until the unwind has reached that buffer's frame, so the frames in between, the package's
//   among them, would be unwound before the park.
// - The records are pushed and taken off in order, as the scoped ExitPark does.
// - The record stays off the thread's stack: neither a local nor a thread_local, whose block
//   glibc keeps at the top of the thread's stack mapping, where it counts as older than every
//   frame and would run only at the unwind's end.
// Where glibc is not the C library, its records are not there and nothing would park the
// thread: the build refuses (here, and in CMakeLists.txt with a message that says why).
#pragma once

#include <pthread.h>

#include <new>

#if !defined(__GLIBC__)
#error "norvo needs glibc: a thread ended at the interpreter's exit parks through glibc's cleanup records"
#endif

#include "gil.hpp"

// glibc's cleanup records (exported by every glibc since 2.2.5; since 2.34 from libc itself).
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);

namespace norvo::bind {

namespace exit_park_detail {

inline void park_if_ended_at_exit(void*) {
    if (interpreter_finalizing()) park_for_good();
}

// One thread's entries into this module: how deep, and the record, on the heap, that the
// outermost one registers. The record is made at the thread's first entry and kept until the
// thread ends, so that an entry costs no allocation. Each module has its own (the symbols are
// hidden), which only means one record for each module that a call passes through.
struct ThreadEntries {
    _pthread_cleanup_buffer* record = nullptr;
    unsigned depth = 0;
    ~ThreadEntries() { delete record; }
};
inline thread_local ThreadEntries entries;

}  // namespace exit_park_detail

// The handler registered for the lifetime of the object, unless an entry further out on the
// thread registered it already. Never throws: without memory for the record, the call runs
// unparked rather than not at all.
class ExitPark {
public:
    ExitPark() noexcept : entries_(exit_park_detail::entries) {
        if (entries_.depth == 0) {
            if (!entries_.record) entries_.record = new (std::nothrow) _pthread_cleanup_buffer;
            if (!entries_.record) return;
            _pthread_cleanup_push(entries_.record, &exit_park_detail::park_if_ended_at_exit, nullptr);
        }
        ++entries_.depth;
        counted_ = true;
    }
    ~ExitPark() {
        if (counted_ && --entries_.depth == 0) _pthread_cleanup_pop(entries_.record, 0);
    }
    ExitPark(const ExitPark&) = delete;
    ExitPark& operator=(const ExitPark&) = delete;

private:
    exit_park_detail::ThreadEntries& entries_;
    bool counted_ = false;
};

}  // namespace norvo::bind

#if defined(NORVO_PARKED_ENTRIES)
namespace norvo::bind::exit_park_detail {

// pybind11's dispatcher, every call of a pybind11 function's first step, with the handler
// registered around it.
struct Pybind11Dispatch : py::cpp_function {
    static constexpr PyObject* (*stock)(PyObject*, PyObject*, PyObject*) = &Pybind11Dispatch::dispatcher;
    static PyObject* parked(PyObject* self, PyObject* args, PyObject* kwargs) {
        ExitPark parks;
        return stock(self, args, kwargs);
    }
};

}  // namespace norvo::bind::exit_park_detail

// The module is linked with --wrap=PyCMethod_New: each function object that pybind11 makes
// (PyCFunction_NewEx is PyCMethod_New) gets the parked dispatcher in place of the stock one.
// pybind11 gives every function a method definition of its own, so the swap changes nothing
// else.
extern "C" PyObject* __real_PyCMethod_New(PyMethodDef* def, PyObject* self, PyObject* module, PyTypeObject* cls);
extern "C" inline __attribute__((used, visibility("hidden"))) PyObject* __wrap_PyCMethod_New(
    PyMethodDef* def, PyObject* self, PyObject* module, PyTypeObject* cls) {
    using norvo::bind::exit_park_detail::Pybind11Dispatch;
    if (def && def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Pybind11Dispatch::stock)))
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Pybind11Dispatch::parked));
    return __real_PyCMethod_New(def, self, module, cls);
}
#endif
