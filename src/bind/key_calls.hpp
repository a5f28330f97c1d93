// The library's calls into the key operations of the `cryptography` package (key agreement,
// signatures, key generation, loading and serialisation), counted so that the interpreter's
// exit can wait for them.
//
// Some of those operations let the interpreter lock go inside the package's own code. A thread
// that the interpreter ends there while it finalizes unwinds through the package's frames
// before any frame of the library could park it, and the process aborts or crashes. So once
// the exit has begun (the library's atexit callback, which the interpreter runs after it has
// joined the non-daemon threads and before it finalizes), no thread but the exiting one starts
// such a call: it parks instead, the lock let go. The exit itself waits, without the lock and
// for KEY_CALLS_EXIT_WAIT at most, for the calls already under way to return.
//
// The mark and the count are read and changed under the interpreter lock, so a call either
// counts itself in before the exit looks or sees the mark. The state is the process's: every
// module reaches the one record through pybind11's shared data.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "gil.hpp"
#include "interpreter.hpp"

namespace norvo::bind {

// How long the exit waits for calls under way. Each one is a few milliseconds of work; the
// bound only keeps a call that never returns (one that waits on the exiting thread, say) from
// holding the exit up for good.
inline constexpr std::chrono::milliseconds KEY_CALLS_EXIT_WAIT{2000};

struct KeyCallGate {
    // Both under the interpreter lock; `inside` also under `mutex` once `exit_begun` is set,
    // when the exiting thread waits for it without the lock.
    int inside = 0;
    bool exit_begun = false;
    PyThreadState* exiting = nullptr;
    bool installed = false;
    std::mutex mutex;
    std::condition_variable idle;
};

// The process's one gate, looked up once per module. Called with the interpreter lock.
inline KeyCallGate& key_call_gate() {
    static KeyCallGate* const gate = &py::get_or_create_shared_data<KeyCallGate>("norvo.bind.KeyCallGate");
    return *gate;
}

// One call into the package's key operations, for the lifetime of the object; made and ended
// with the interpreter lock held.
class KeyCall {
public:
    KeyCall() : gate_(key_call_gate()) {
        if (gate_.exit_begun && PyThreadState_Get() != gate_.exiting) let_go_and_park();
        ++gate_.inside;
    }
    ~KeyCall() {
        if (!gate_.exit_begun) {
            --gate_.inside;
            return;
        }
        {
            std::lock_guard<std::mutex> hold(gate_.mutex);
            --gate_.inside;
        }
        gate_.idle.notify_all();
    }
    KeyCall(const KeyCall&) = delete;
    KeyCall& operator=(const KeyCall&) = delete;

private:
    KeyCallGate& gate_;
};

// Runs `f`, a call into the package's key operations, counted as one.
template <class F>
decltype(auto) key_call(F&& f) {
    KeyCall counted;
    return std::forward<F>(f)();
}

// Registers, once for the process, the exit's wait and the reset of a forked child (whose only
// thread is the one that forked: the calls the parent's other threads had under way are none of
// its own, and neither is an exit that the parent had begun). Called with the interpreter lock,
// as a module loads.
inline void install_key_call_gate() {
    KeyCallGate& gate = key_call_gate();
    if (gate.installed) return;
    static KeyCallGate* child_gate = nullptr;
    child_gate = &gate;
    pthread_atfork(nullptr, nullptr, [] {
        KeyCallGate& g = *child_gate;
        g.inside = 0;
        g.exit_begun = false;
        g.exiting = nullptr;
        // Another thread of the parent may have held them at the fork.
        new (&g.mutex) std::mutex();
        new (&g.idle) std::condition_variable();
    });
    py::cpp_function at_exit([] {
        KeyCallGate& g = key_call_gate();
        g.exiting = PyThreadState_Get();
        g.exit_begun = true;
        if (g.inside == 0) return;
        without_gil([&g] {
            std::unique_lock<std::mutex> hold(g.mutex);
            g.idle.wait_for(hold, KEY_CALLS_EXIT_WAIT, [&g] { return g.inside == 0; });
        });
    });
    py::module_::import("atexit").attr("register")(at_exit);
    gate.installed = true;
}

}  // namespace norvo::bind
