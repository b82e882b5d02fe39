// A program on a real terminal, driven as a user would: tmux runs it in a
// pane of a detached session on a private server socket; the test types
// with send-keys, reads the screen with capture-pane and reads the pane's
// exit status once the program has ended (the pane stays, dead).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace keb::test {

class TmuxPane {
public:
    // Starts argv in a new 200x50 pane; env holds NAME=value entries for
    // the program's environment on top of the test's. ok() tells whether
    // the session started.
    TmuxPane(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~TmuxPane();
    TmuxPane(const TmuxPane &) = delete;
    TmuxPane &operator=(const TmuxPane &) = delete;

    bool ok() const { return ok_; }
    // How often the waits below look at the screen (50 ms by default).
    void set_poll(std::chrono::milliseconds poll) { poll_ = poll; }
    // Types text literally, then (when enter) the Enter key.
    void type(const std::string &text, bool enter = true);
    // Sends one tmux key name ("C-c", "C-d", "Enter").
    void key(const std::string &name);
    // The whole screen with its history (tmux drops the blanks that end a
    // line, so a prompt shows as "login:").
    std::string screen() const;
    // Waits until the screen holds needle (true) or timeout passes.
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until needle appears `count` times on the screen.
    bool wait_for_count(const std::string &needle, int count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for the program's end; its exit status (128 + N for signal N),
    // or -1 when it still runs after timeout.
    int exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::string tmux(const std::vector<std::string> &args, int *status = nullptr) const;
    std::string socket_;
    std::string name_;
    bool ok_ = false;
    std::chrono::milliseconds poll_{50};
};

}  // namespace keb::test
