// The login's verification is a signature over the broker's challenge: replayed while the
// challenge is fresh, it buys a session token. It travels in the login URL's query, and the
// HTTP stack writes that URL into its errors and debug lines; so may the API key, when a base
// URL, an object's URL or a redirect carries it. These helpers write such values as *** in any
// text before the library raises or logs it, escaped or not. The request itself is untouched.
#pragma once

#include "imports.hpp"
#include "interpreter.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvo::server {

inline constexpr std::string_view VERIFICATION_PARAM = "verification";
inline constexpr std::string_view MASK = "***";

// Every "verification=<value>" in `text` with its value as ***; the value ends where the
// query's next parameter, the fragment, a blank or a quote begins.
inline std::string mask_query_values(std::string text) {
    const std::string key = std::string(VERIFICATION_PARAM) + "=";
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        std::size_t start = at + key.size();
        std::size_t end = text.find_first_of("&#;\"' \t\r\n)>", start);
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(start, end - start) != MASK) text.replace(start, end - start, MASK);
        at = start + MASK.size();
    }
    return text;
}

// The secrets of a request's query parameters: the verification value, as text.
inline std::vector<std::string> secrets_of_params(py::handle params) {
    if (!PyDict_Check(params.ptr())) return {};
    PyObject* value = PyDict_GetItemString(params.ptr(), VERIFICATION_PARAM.data());
    if (!value || !PyUnicode_Check(value)) return {};
    std::string raw = py::reinterpret_borrow<py::str>(value).cast<std::string>();
    if (raw.empty()) return {};
    return {std::move(raw)};
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URL may write any character of a secret as a %XX escape, in either case of hex digit and
// whatever the character (a hostile peer need not keep to the reserved ones), and a blank also
// as "+". A secret is therefore matched with each of its characters as itself or in one of
// those forms, so that a quoted, form-encoded or half-escaped copy is found as the plain one
// is, and every scrub that takes a list of secrets finds them all. The end of the match that
// starts at `at`, or npos.
inline std::size_t match_secret(std::string_view text, std::size_t at, std::string_view secret) {
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const char c = secret[i];
        if (at + 2 < text.size() && text[at] == '%') {
            const int hi = hex_value(text[at + 1]), lo = hex_value(text[at + 2]);
            if (hi >= 0 && lo >= 0 && static_cast<unsigned char>(hi * 16 + lo) == static_cast<unsigned char>(c)) {
                if (c != '%') {
                    at += 3;
                    continue;
                }
                // "%25" is both an escaped "%" and a "%" followed by "25": both are tried.
                std::size_t end = match_secret(text, at + 3, secret.substr(i + 1));
                if (end != std::string_view::npos) return end;
            }
        }
        if (at < text.size() && (text[at] == c || (c == ' ' && text[at] == '+'))) {
            ++at;
            continue;
        }
        return std::string_view::npos;
    }
    return at;
}

inline std::string masked_text(std::string text, const std::vector<std::string>& secrets) {
    text = mask_query_values(std::move(text));
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        std::string out;
        std::size_t copied = 0;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = match_secret(text, at, secret);
            if (end == std::string_view::npos) {
                ++at;
                continue;
            }
            out.append(text, copied, at - copied);
            out.append(MASK);
            copied = at = end;
        }
        if (copied == 0 && out.empty()) continue;
        out.append(text, copied, std::string::npos);
        text = std::move(out);
    }
    return text;
}

// `text` masked; the same object when there was nothing to mask.
inline py::object masked_str(py::handle text, const std::vector<std::string>& secrets) {
    std::string original = py::reinterpret_borrow<py::str>(text).cast<std::string>();
    std::string masked = masked_text(original, secrets);
    if (masked == original) return py::reinterpret_borrow<py::object>(text);
    return py::str(masked);
}

// Masks the texts among an exception's arguments, and those of the exceptions it carries as
// arguments or in its chain (a requests error wraps urllib3's, whose text holds the URL).
inline void scrub_exception(py::handle error, const std::vector<std::string>& secrets, int depth = 0) {
    if (depth > 8 || !PyExceptionInstance_Check(error.ptr())) return;
    py::tuple args = py::reinterpret_borrow<py::object>(error).attr("args");
    py::list scrubbed;
    bool changed = false;
    for (py::handle arg : args) {
        if (PyUnicode_Check(arg.ptr())) {
            py::object masked = masked_str(arg, secrets);
            changed = changed || !masked.is(arg);
            scrubbed.append(masked);
        } else {
            scrub_exception(arg, secrets, depth + 1);
            scrubbed.append(arg);
        }
    }
    if (changed) py::setattr(error, "args", py::tuple(scrubbed));
    for (PyObject* linked : {PyException_GetCause(error.ptr()), PyException_GetContext(error.ptr())}) {
        if (!linked) continue;
        py::object owned = py::reinterpret_steal<py::object>(linked);
        if (!owned.is(error)) scrub_exception(owned, secrets, depth + 1);
    }
}

// Runs `send`, masking in whatever error leaves it the secrets and those that `more()` gives,
// made only for an error.
template <class F, class G>
decltype(auto) masking_errors(const std::vector<std::string>& secrets, G&& more, F&& send) {
    try {
        return std::forward<F>(send)();
    } catch (py::error_already_set& e) {
        std::vector<std::string> all = secrets;
        for (std::string& secret : std::forward<G>(more)()) all.push_back(std::move(secret));
        scrub_exception(e.value(), all);
        throw;
    }
}

}  // namespace norvo::server
