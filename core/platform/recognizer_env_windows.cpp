// Windows counterpart of recognizer_env.cpp (chosen by CMake on WIN32).
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "core/platform/recognizer_env.h"
#include "core/platform/windows_support.h"

namespace tavilo {

std::optional<std::filesystem::path> tessdata_prefix() {
    // UTF-16: the folder may hold a Japanese user name, which the ANSI code page cannot spell.
    const DWORD size = GetEnvironmentVariableW(L"TESSDATA_PREFIX", nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"TESSDATA_PREFIX", value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return std::filesystem::path(value);
}

const char* null_device() { return "NUL"; }

void keep_openmp_to_this_thread() {
    static std::once_flag once;
    std::call_once(once, [] { _putenv_s("OMP_THREAD_LIMIT", "1"); });
    // Looked up rather than linked, in whichever OpenMP runtime the recogniser brought: GNU's
    // (MinGW), LLVM's, Intel's or Microsoft's. Microsoft's knows no active levels; a team of
    // one for this thread does the same there.
    using SetInt = void(__cdecl*)(int);
    struct Runtime {
        SetInt set_levels = nullptr;
        SetInt set_threads = nullptr;
    };
    static const Runtime runtime = [] {
        Runtime found;
        for (const wchar_t* name :
             {L"libgomp-1.dll", L"libomp.dll", L"libiomp5md.dll", L"vcomp140.dll"}) {
            const HMODULE module = GetModuleHandleW(name);
            if (!module) continue;
            found.set_levels = reinterpret_cast<SetInt>(
                reinterpret_cast<void*>(GetProcAddress(module, "omp_set_max_active_levels")));
            found.set_threads = reinterpret_cast<SetInt>(
                reinterpret_cast<void*>(GetProcAddress(module, "omp_set_num_threads")));
            break;
        }
        return found;
    }();
    if (runtime.set_levels)
        runtime.set_levels(0);
    else if (runtime.set_threads)
        runtime.set_threads(1);
}

}  // namespace tavilo
