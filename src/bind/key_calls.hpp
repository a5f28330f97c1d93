// The library's calls into the key operations of the `cryptography` package (key agreement,
// signatures, key generation, loading and serialisation), made so that a thread the
// interpreter ends inside one of them parks there.
//
// While the interpreter finalizes, a thread other than the finalizing one that asks for the
// interpreter lock back is ended by pthread_exit (CPython up to 3.13). Inside the package that
// can happen in the package's own frames: its signatures, checks and key agreements let the
// lock go there, and any of its calls may run Python code (an abstract class's instance check,
// the collector's finalizers) that gives the lock up at a switch. The forced unwind would then
// cross the package's frames, which abort the process, before any frame of the library could
// park the thread (gil.hpp). So, for the length of each such call, the thread has a cleanup
// handler of glibc's registered: the unwind of pthread_exit runs the handlers of the frames it
// is about to leave before it unwinds any frame, and a handler whose record lies off the
// thread's stack counts as left at the very first one. The handler parks the thread there, as
// the interpreter itself would end it (and as CPython 3.14 parks it), when the interpreter
// finalizes; otherwise it returns and the unwind goes on as before.
//
// Nothing is counted and nobody waits: a thread keeps working through the application's exit
// hooks, however they are ordered with the library's import, and a hook that waits for one
// gets it.
#pragma once

#include <pthread.h>

#include <utility>

#include "gil.hpp"

// glibc's cleanup handlers of the unwinding kind that C code without exceptions registers (the
// pthread_cleanup_push macro's own functions, exported since glibc 2.2.5).
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);

namespace norvo::bind {

inline void park_if_ended_at_exit(void*) {
    if (interpreter_finalizing()) park_for_good();
}

// The handler registered for the lifetime of the object, its record on the heap: off the
// stack, it is among the handlers of the first frame that an unwind leaves.
class ParkIfEnded {
public:
    ParkIfEnded() : record_(new _pthread_cleanup_buffer) { _pthread_cleanup_push(record_, &park_if_ended_at_exit, nullptr); }
    ~ParkIfEnded() {
        _pthread_cleanup_pop(record_, 0);
        delete record_;
    }
    ParkIfEnded(const ParkIfEnded&) = delete;
    ParkIfEnded& operator=(const ParkIfEnded&) = delete;

private:
    _pthread_cleanup_buffer* record_;
};

// Runs `f`, a call into the package's key operations, with the handler registered.
template <class F>
decltype(auto) key_call(F&& f) {
    ParkIfEnded parks;
    return std::forward<F>(f)();
}

}  // namespace norvo::bind
