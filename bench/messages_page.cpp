// How fast a conversation of 100,000 messages opens in a real browser (Debian's
// chromium through tests/browser's playwright-core): the export's first page of
// it against the same messages as one flat page, the form the export used to
// write, and as one page of lazily laid-out chunks without the split. Prints its
// figures; asserts nothing.
//
//   velmora-bench-messages_page [--messages N] [--runs N] [--work DIR]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/export_fixture.h"
#include "tests/support/temp_dir.h"
#include "velmora/messages_export/messages_export.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// These strings must match the exporter's markup byte for byte, since the pages are cut and
// rejoined by searching for them. The leading "\r\n" belongs to each marker, so a cut made at one
// leaves no stray line break behind.
const std::string CHUNK = "\r\n<div class='chunk'>";
const std::string NAV = "\r\n<nav class='pages'>";
const std::string END = "\r\n</div></body></html>";

// The message rows of one page of the export, without its chunk markers.
std::string rows_of(const std::string& page, bool keep_chunks) {
    // A page without a chunk leaves `begin` at npos, and `substr` below then throws
    // std::out_of_range, which main reports as a failed run.
    std::size_t begin = page.find(CHUNK);
    // Searching from the first chunk skips page links that stand above the rows, so the ones found
    // are those that follow them.
    std::size_t end = page.find(NAV, begin);
    // A conversation that fits on one page may have no links; its rows then run to the closing
    // tags, sought from the back because they come last.
    if (end == std::string::npos) end = page.rfind(END);
    std::string rows = page.substr(begin, end - begin);  // chunks, each closed by "</div>"
    if (keep_chunks) return rows;
    std::string out;
    for (std::size_t at = 0; at < rows.size();) {
        // `at` is itself the start of a chunk marker, so the search starts one character later to
        // find the following one.
        std::size_t next = rows.find(CHUNK, at + 1);
        std::size_t stop = next == std::string::npos ? rows.size() : next;
        // The 6 is the length of "</div>", which must be the chunk's last bytes. With the
        // 21-character marker at 0 and the next chunk at 121, this appends 121 - 0 - 21 - 6 = 94
        // characters from position 21.
        out.append(rows, at + CHUNK.size(), stop - at - CHUNK.size() - 6);  // less the chunk's "</div>"
        at = stop;
    }
    return out;
}

// One page of every message of the conversation whose first page is `first`.
std::string joined_page(const std::vector<fs::path>& pages, bool keep_chunks) {
    std::string first = testing::read_file(pages[0]);
    // The head ends before the page links, so the joined page carries none; a first page without
    // links is cut at its first chunk instead.
    std::size_t head_end = first.find(NAV);
    if (head_end == std::string::npos) head_end = first.find(CHUNK);
    std::string out = first.substr(0, head_end);
    if (!keep_chunks) {
        // The earlier style sheet knew no chunks.
        std::size_t rule = out.find(".chunk{");
        // Erases through the first closing brace, so the rule must hold no nested braces. With the
        // rule at 500 and the brace at 540, 41 characters go. If the rule is absent, `erase`
        // throws rather than leaving the flat page styled differently from what it stands for.
        out.erase(rule, out.find('}', rule) + 1 - rule);
    }
    // The pages must come in message order, as their rows are simply appended. The first page is
    // read again here because only its head was taken above.
    for (const auto& p : pages) out += rows_of(testing::read_file(p), keep_chunks);
    // Each page's own closing tags were cut off with its tail, so one set is added back for the
    // elements the head opened.
    return out + END;
}

// Median and best open time in ms for each file, from bench/page_open.mjs.
std::vector<std::string> open_times(int runs, const std::vector<fs::path>& files) {
    std::string browser_dir = std::string(VELMORA_SOURCE_DIR) + "/tests/browser";
    // The install runs only while the module folder is missing; its output goes to stderr to keep
    // stdout for the figures.
    if (!fs::exists(browser_dir + "/node_modules/playwright-core")) {
        platform::ChildProcess npm({"bash", "-c",
                                    "cd '" + browser_dir +
                                        "' && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund "
                                        "--loglevel=error"});
        std::string line;
        while (npm.read_line(line)) std::cerr << line << "\n";
    }
    std::vector<std::string> argv = {"node", std::string(VELMORA_SOURCE_DIR) + "/bench/page_open.mjs",
                                     std::to_string(runs)};
    for (const auto& f : files) argv.push_back(f.string());
    platform::ChildProcess node(argv);
    std::vector<std::string> lines;
    std::string line;
    while (node.read_line(line)) lines.push_back(line);
    // main pairs line i with file i, so a missing or extra line would put figures under the wrong
    // label. The output is echoed first, as it may hold the script's own error.
    if (node.wait() != 0 || lines.size() != files.size()) {
        for (const auto& l : lines) std::cerr << l << "\n";
        throw std::runtime_error("page_open.mjs failed");
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 100000;
    int runs = 5;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--messages") messages = std::stol(next());
        else if (a == "--runs") runs = std::max(1, std::stoi(next()));
        else if (a == "--work") work = next();
        else {
            std::cerr << "usage: velmora-bench-messages_page [--messages N] [--runs N] [--work DIR]\n";
            return 2;
        }
    }
    // Declared outside the `if` so that the directory object lives until main returns, while the
    // browser still needs the files in it.
    std::unique_ptr<testing::TempDir> temp;
    if (work.empty()) {
        temp = std::make_unique<testing::TempDir>("velmora-bench-page");
        work = temp->path();
    }
    try {
        // Numbered pages left by an earlier, longer export could otherwise be picked up by the
        // page search below.
        fs::remove_all(work / "export");
        // A backup already in the --work directory is reused whatever --messages says, so another
        // count needs another directory. Building it stays outside the export's timing.
        if (!fs::exists(work / "backup" / "Manifest.db")) testing::write_fixture_backup(work / "backup", messages, false);
        auto t0 = std::chrono::steady_clock::now();
        messages_export::export_messages(work / "backup", work / "export");
        double export_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        fs::path folder = work / "export" / "conversations";
        std::vector<fs::path> pages{folder / (std::string(testing::LONG_TALK) + ".html")};
        // The first page has no number, so counting starts at 2 and stops at the first gap. At
        // 10,000 messages a page, 100,000 give the plain name and _page2 to _page10.
        for (int n = 2; fs::exists(folder / (std::string(testing::LONG_TALK) + "_page" + std::to_string(n) + ".html"));
             ++n)
            pages.push_back(folder / (std::string(testing::LONG_TALK) + "_page" + std::to_string(n) + ".html"));
        testing::write_file(work / "flat.html", joined_page(pages, false));
        testing::write_file(work / "chunked.html", joined_page(pages, true));

        // The order must match `labels` below. With a single page, `front` and `back` name the
        // same file, which is then measured twice.
        std::vector<fs::path> files = {work / "flat.html", work / "chunked.html", pages.front(), pages.back()};
        std::vector<std::string> times = open_times(runs, files);
        const char* labels[] = {"before: one flat page of every message (the earlier form)",
                                "one page of every message, laid out in chunks as they scroll into view",
                                "after: the index's link, the first of the numbered pages",
                                "after: the last of the numbered pages"};
        std::printf("a conversation of %ld messages (export %.1f s), %zu pages of at most 10,000; open time in "
                    "chromium from navigation to the first frame after load, median and best of %d:\n",
                    messages, export_s, pages.size(), runs);
        for (std::size_t i = 0; i < files.size(); ++i) {
            long median = 0, best = 0;
            // Each line starts with the median and then the best, in whole milliseconds; 1534
            // prints as 1.53 s.
            std::sscanf(times[i].c_str(), "%ld %ld", &median, &best);
            std::printf("  %7.2f s  (best %5.2f s, %5.1f MB)  %s\n", median / 1000.0, best / 1000.0,
                        double(fs::file_size(files[i])) / 1048576.0, labels[i]);
        }
        std::printf("target: < 2 s for a conversation of 100,000 messages\n");
    } catch (const std::exception& e) {
        std::cerr << "velmora-bench-messages_page: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
