#include "http/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>

namespace http {

namespace {

// libcurl's interface has kept this name since 2006; a build against a
// newer major version would need the new one.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
    std::optional<CurlLibrary> library;
    std::string failure;
};

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded out;
        // Never unloaded: handles and callbacks may live until the process
        // ends.
        void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            out.failure = std::string("could not load ") + kSoname + ": " + (why != nullptr ? why : "unknown error");
            return out;
        }
        CurlLibrary library{};
        bool complete = true;
        const auto bind = [&](auto& function, const char* name) {
            void* symbol = ::dlsym(handle, name);
            if (symbol == nullptr) {
                if (complete) out.failure = std::string(kSoname) + " lacks " + name;
                complete = false;
                return;
            }
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
#define VEZ_CURL_BIND(name) bind(library.name, "curl_" #name);
        VEZ_CURL_FUNCTIONS(VEZ_CURL_BIND)
#undef VEZ_CURL_BIND
        if (complete) out.library = library;
        return out;
    }();
    return once;
}

}  // namespace

const CurlLibrary* load_curl() {
    const Loaded& once = loaded();
    return once.library ? &*once.library : nullptr;
}

const std::string& curl_load_failure() { return loaded().failure; }

const CurlLibrary& curl() {
    const CurlLibrary* library = load_curl();
    if (library == nullptr) {
        // A handle exists only after a load that succeeded: reaching here is
        // a fault in this file's callers, not a state to go on from.
        std::fprintf(stderr, "libcurl used before it was loaded: %s\n", curl_load_failure().c_str());
        std::abort();
    }
    return *library;
}

}  // namespace http
