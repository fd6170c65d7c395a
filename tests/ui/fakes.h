// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test stand-ins for the message-box and file-dialog seams.

#include "app/secret_store.h"
#include "text/error.h"
#include "ui/prompter.h"

#include <QApplication>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillory::ui::fakes {

// One box as the prompter was asked to show it; the defaulted == lets tests compare a whole
// expected box, field by field, with what was recorded.
struct ShownMessage {
    std::string caption;
    MessageIcon icon;
    std::string text;
    MessageButtons buttons;
    bool operator==(const ShownMessage&) const = default;
};

// Records every message, password prompt and list choice the window asks for, and answers each
// from queues the test fills beforehand, so dialogs never block and their wording can be checked.
class RecordingPrompter final : public Prompter {
public:
    std::vector<ShownMessage> shown;
    std::deque<MessageAnswer> answers; // questions take these in turn; No when none is left
    int shownUnderWaitCursor = 0;      // boxes shown while the wait cursor was still up

    MessageAnswer show(const std::string& caption, MessageIcon icon, const std::string& text,
                       MessageButtons buttons) override {
        // The box is recorded before any answer is chosen, so boxes that consume no answer still
        // appear in shown, in the order they were asked for.
        shown.push_back({caption, icon, text, buttons});
        // A non-null override cursor means a wait cursor was still set when the box came up; tests
        // can read this count to check that none was.
        if (QApplication::overrideCursor()) ++shownUnderWaitCursor;
        // An Ok-only box has one possible answer, so it never takes from answers and the queue
        // stays for the next real question.
        if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
        // An empty queue answers No, so a question the test did not plan for takes the negative
        // branch.
        if (answers.empty()) return MessageAnswer::No;
        const MessageAnswer a = answers.front();
        answers.pop_front();
        return a;
    }

    std::vector<std::string> passwordPrompts;  // caption and text joined by " | "
    std::deque<std::optional<std::string>> passwords; // taken in turn; cancelled when none is left

    std::optional<std::string> askPassword(const std::string& caption, const std::string& text) override {
        // Only caption and text are kept, joined into one string, so a test compares each prompt
        // with a single literal.
        passwordPrompts.push_back(caption + " | " + text);
        // An empty queue acts as a cancelled prompt; a queued nullopt is also handed back as a
        // cancel, and it is consumed.
        if (passwords.empty()) return std::nullopt;
        auto p = passwords.front();
        passwords.pop_front();
        return p;
    }

    struct Choice {
        std::string caption, text;
        std::vector<std::string> items;
        // The index the window offered as preselected, kept so tests can check which item it was.
        std::size_t current;
    };
    std::vector<Choice> choices;                  // the lists offered, in order
    std::deque<std::optional<std::string>> picks; // the item picked from each in turn; cancelled when none is left

    std::optional<std::size_t> choose(const std::string& caption, const std::string& text,
                                      const std::vector<std::string>& items, std::size_t current) override {
        choices.push_back({caption, text, items, current});
        // A leading nullopt is a cancel and is consumed; an empty queue is also a cancel but
        // leaves nothing to pop.
        if (picks.empty() || !picks.front()) {
            if (!picks.empty()) picks.pop_front();
            return std::nullopt;
        }
        // Picks are item texts, not indexes, so a test names what it picks and is unaffected by
        // list order.
        const std::string pick = *picks.front();
        picks.pop_front();
        // The first item equal to the pick wins; a pick that is not in the list returns nullopt,
        // as a cancel does, after still being consumed.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i] == pick) return i;
        return std::nullopt;
    }
};

// A secret store in memory; `failing` makes every call fail as a locked or broken store does.
class MemorySecretStore final : public app::SecretStore {
public:
    // Only available() reads this; read, write and remove ignore it, and failing is what makes
    // them throw.
    bool running = true;
    bool failing = false;
    std::map<std::pair<std::string, std::string>, std::string> entries; // (host, user) -> password
    // Counts writes that got past check(), so a write that throws is not counted.
    int writes = 0;

    bool available() override { return running; }
    std::optional<std::string> read(const std::string& host, const std::string& userName) override {
        check();
        const auto found = entries.find({host, userName});
        if (found == entries.end()) return std::nullopt;
        return found->second;
    }
    void write(const std::string& host, const std::string& userName, const std::string& password) override {
        check();
        ++writes;
        // Writing an existing (host, user) pair replaces its password rather than adding a second
        // entry.
        entries[{host, userName}] = password;
    }
    void remove(const std::string& host, const std::string& userName) override {
        check();
        // Removing a pair that is absent leaves the map as it was.
        entries.erase({host, userName});
    }

private:
    // Each of read, write and remove calls this first, so a failing store throws before it reads
    // or changes entries.
    void check() const {
        if (failing) throw Error("the keyring is locked");
    }
};

class FakeFileChooser final : public FileChooser {
public:
    // Each openFile call takes the front of this queue; a queued nullopt, like an empty queue, is
    // a cancelled dialog.
    std::deque<std::optional<FileChoice>> opens;
    std::deque<std::vector<std::string>> multiOpens;
    std::deque<std::optional<FileChoice>> saves;
    // Only the filters of the latest open dialog are kept, while openDirs grows with every call.
    std::vector<std::string> lastOpenFilters;
    std::vector<std::string> openDirs; // the folder each open dialog started in

    std::optional<FileChoice> openFile(const std::string&, const std::string& dir,
                                       const std::vector<std::string>& filters, int) override {
        lastOpenFilters = filters;
        openDirs.push_back(dir);
        return take(opens);
    }
    std::vector<std::string> openFiles(const std::string&, const std::string&,
                                       const std::vector<std::string>&) override {
        // The arguments are ignored; an empty queue returns an empty list, the same as the user
        // choosing no files.
        if (multiOpens.empty()) return {};
        auto v = multiOpens.front();
        multiOpens.pop_front();
        return v;
    }
    std::vector<std::string> proposedNames;
    std::vector<std::string> lastSaveFilters;
    std::optional<FileChoice> saveFile(const std::string&, const std::string& proposed,
                                       const std::vector<std::string>& filters, int, bool) override {
        // Every proposed name is kept in order, so a test can check the name offered for each
        // save.
        proposedNames.push_back(proposed);
        lastSaveFilters = filters;
        return take(saves);
    }

private:
    // Shared by openFile and saveFile: pops and returns the front, or returns nullopt when nothing
    // is queued.
    static std::optional<FileChoice> take(std::deque<std::optional<FileChoice>>& q) {
        if (q.empty()) return std::nullopt;
        auto v = q.front();
        q.pop_front();
        return v;
    }
};

} // namespace quillory::ui::fakes
