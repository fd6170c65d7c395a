// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console.h"

#include "text/code_page.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace quillory::cli::console {

namespace {

// A signal handler can reach nothing but a lock-free atomic object of static duration.
std::atomic<int> interrupts{0};
// The build stops here on any platform where incrementing the counter would need a lock, since a
// signal handler must not wait for one.
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI onConsoleControl(DWORD type) {
    // Returning FALSE hands every other console event, such as closing the window, on to the next
    // handler, so only Ctrl+C and Ctrl+Break are turned into a count.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    ++interrupts;
    return TRUE;
}
#else
void onInterrupt(int) {
    ++interrupts;
}
#endif

} // namespace

void prepareStreams() {
#ifdef _WIN32
    // Binary mode keeps the C runtime from turning each "\n" written to standard output into
    // "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    const text::CodePage& cp = text::CodePage::utf8();
    // argv holds the ANSI form, which may have lost characters already; the wide command line has them all.
    int count = 0;
    // Entry 0 of the wide list is the program name and is skipped, as argv[0] is below; if the
    // wide list cannot be had, the ANSI argv is used as it is.
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i)
            out.push_back(cp.fromUtf16(reinterpret_cast<const char16_t*>(wide[i])));
        LocalFree(wide);
        return out;
    }
#endif
    for (int i = 1; i < argc; ++i)
        out.emplace_back(argv[i]);
    return out;
}

bool standardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

void catchInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets a read or write cut short by Ctrl+C resume instead of failing with EINTR, so
    // the tool goes on until it polls the flag.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
#endif
}

std::optional<std::string> askHidden(const std::string& prompt) {
    std::string answer;
#ifdef _WIN32
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    // The mode read before the change is put back after reading, whether or not a full line
    // arrived.
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    char c = 0;
    DWORD n = 0;
    bool ok = false;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        // The console ends a line with "\r\n"; the carriage return is dropped so it never becomes
        // part of the answer.
        if (c == '\r') continue;
        if (c == '\n') {
            ok = true;
            break;
        }
        answer += c;
    }
    SetConsoleMode(in, mode);
    CloseHandle(in);
#else
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return std::nullopt;
    const int fd = fileno(tty);
    termios old{};
    const bool haveMode = tcgetattr(fd, &old) == 0;
    if (haveMode) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away anything typed before the prompt, so text typed ahead cannot
        // end up in the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), tty);
    std::fflush(tty);
    bool ok = false;
    for (int c; (c = std::fgetc(tty)) != EOF;) {
        if (c == '\n') {
            ok = true;
            break;
        }
        answer += static_cast<char>(c);
    }
    if (haveMode) tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so a newline is written to keep the next output off the
    // prompt's line.
    std::fputs("\n", tty);
    std::fclose(tty);
#endif
    // Input that ends before a newline gives nothing, even when some characters were read.
    if (!ok) return std::nullopt;
    return answer;
}

bool interruptRequested() {
    // The handlers only ever increment the counter, so one Ctrl+C makes this true for the rest of
    // the run.
    return interrupts.load() >= 1;
}
bool secondInterruptRequested() {
    return interrupts.load() >= 2;
}

void endAbruptly() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#else
    std::raise(SIGKILL);
#endif
    // Reached only if the call above returns; std::_Exit also ends the process without running
    // exit handlers or flushing streams.
    std::_Exit(137);
}

} // namespace quillory::cli::console
