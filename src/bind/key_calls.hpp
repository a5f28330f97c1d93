// key_call, kept for the call sites that still name it. It once registered the exit's park
// around the library's key operations alone; every call of the library now runs with it
// registered from its entry on (exit_park.hpp), so a key call inside one only counts one entry
// more. Nothing new should use it.
#pragma once

#include <utility>

#include "exit_park.hpp"

namespace norvo::bind {

// Runs `f` with the exit's park registered.
template <class F>
decltype(auto) key_call(F&& f) {
    ExitPark parks;
    return std::forward<F>(f)();
}

}  // namespace norvo::bind
