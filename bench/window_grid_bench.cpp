// SPDX-License-Identifier: GPL-3.0-or-later
// How long the window is held when a grid arrives (normalisation, column fitting, first paint)
// and when the window is resized, for grids with very long cells and for many ordinary rows.
// Usage: bench_window_grid [RUNS]
#include "ui/main_form.h"
#include "ui/prompter.h"
#include "ui/startup.h"

#include "bench_util.h"

#include <QApplication>
#include <QTableView>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Answers every prompt without showing anything, Yes where a Yes/No choice is asked and Ok
// otherwise, so no dialog can stop the run.
class SilentPrompter final : public quillory::ui::Prompter {
public:
    quillory::ui::MessageAnswer show(const std::string&, quillory::ui::MessageIcon, const std::string&,
                                     quillory::ui::MessageButtons buttons) override {
        return buttons == quillory::ui::MessageButtons::YesNo ? quillory::ui::MessageAnswer::Yes
                                                              : quillory::ui::MessageAnswer::Ok;
    }
};

using Rows = std::vector<std::vector<std::string>>;

// Repeats the phrase and cuts the result to exactly bytes, e.g. 31,457,280 for 30u << 20.
std::string longText(std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    while (s.size() < bytes) s += "Fran\xE7ois lorem ipsum dolor sit amet ";
    s.resize(bytes);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication constructor, which picks the platform; offscreen needs no
    // display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;

    // One directory per process id, so parallel runs share no files; it is given as the
    // executable's folder and removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("quillory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SilentPrompter prompter;
    quillory::ui::AppContext context;
    context.exeDir = dir.string() + "/";
    context.prompter = &prompter;
    // now always returns the same constant, so nothing in the run depends on the clock.
    context.now = [] { return 46000.5; };
    auto windows = quillory::ui::createWindows(context);
    auto& form = *windows->mainForm;
    form.resize(943, 716);
    form.show();
    QApplication::processEvents();
    auto* grid = form.findChild<QTableView*>(QStringLiteral("ProfGrid"));

    const std::string huge = longText(30u << 20);
    Rows many{{"Name", "Email", "Town", "Notes", "Code"}};
    for (int r = 1; r <= 100000; ++r)
        many.push_back({"Fran\xE7ois Nr" + std::to_string(r), "person" + std::to_string(r) + "@example.org", "Leeds",
                        "a short note", std::to_string(r * 7)});
    Rows wide{{}};
    for (int c = 1; c <= 20000; ++c) wide[0].push_back("Heading " + std::to_string(c));
    wide.push_back(std::vector<std::string>(wide[0].size(), "cell"));
    wide[1][0] = "ann@example.org";
    const struct {
        const char* what;
        Rows rows;
    } cases[] = {
        {"one 30 MB heading (a single-line file)", {{huge}}},
        {"a 30 MB cell in the only record", {{"Name", "Email", "Notes"}, {"Ann", "ann@example.org", huge}}},
        {"100,000 records of five short cells", many},
        {"20,000 columns, one record", wide},
    };

    std::printf("%-42s %14s %14s\n", "grid", "load ms", "resize ms");
    for (const auto& c : cases) {
        // The second callable refills the buffer grid before each timed load, so every load
        // normalises the same rows; repaint draws the viewport at once rather than on a later
        // event.
        const double load = bench::medianMs(
            runs,
            [&] {
                form.showJobChange(form.session().normaliseGrid());
                grid->viewport()->repaint();
            },
            [&] {
                // cases is const, so the rows are copied before being moved into the grid.
                auto rows = c.rows;
                form.session().job().bufferGrid.assignRows(std::move(rows));
            });
        int step = 0;
        const double resize = bench::medianMs(runs, [&] {
            // step alternates the width between 983 and 943, so every run really changes the size;
            // processEvents delivers the resize before the timed repaint.
            form.resize(943 + (++step % 2) * 40, 716);
            QApplication::processEvents();
            grid->viewport()->repaint();
        });
        std::printf("%-42s %14.1f %14.1f\n", c.what, load, resize);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
