// The index page's search: a script file of every conversation's words and of
// short message entries, which the page loads beside itself (a script element
// works from file://, where reading a data file does not), and the page's own
// script that filters the conversation cards by name, participant and message text
// and lists the matching messages. Nothing leaves the computer.
#include <algorithm>

#include "platform/files.h"
#include "velmora/json_text.h"
#include "velmora/messages_export/names.h"
#include "velmora/messages_export/writer.h"

namespace velmora::messages_export::detail {

namespace {

// Words are runs of letters, digits and any non-ASCII character; everything else
// in ASCII separates them. The page's script splits a query the same way.
bool separates(unsigned char c) {
    return c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

// Longer runs (links, pasted blobs) are kept by their start, cut at a character.
constexpr std::size_t MAX_WORD_BYTES = 64;

}  // namespace

void ConversationWords::add(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separates(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        bool ascii = true;
        while (i < text.size() && !separates(static_cast<unsigned char>(text[i]))) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) ascii = false;
            ++i;
        }
        if (i == start) break;
        std::string_view word = text.substr(start, i - start);
        if (ascii) {
            word_.assign(word.substr(0, MAX_WORD_BYTES));
            for (char& c : word_)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        } else {
            word_ = fold_case(word);
            if (word_.size() > MAX_WORD_BYTES) {
                std::size_t cut = MAX_WORD_BYTES;
                while (cut > 0 && (static_cast<unsigned char>(word_[cut]) & 0xC0) == 0x80) --cut;
                word_.resize(cut);
            }
        }
        if (!word_.empty() && words_.find(word_) == words_.end()) words_.insert(word_);
    }
}

std::string ConversationWords::joined() const {
    std::vector<std::string_view> sorted(words_.begin(), words_.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (std::string_view w : sorted) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

namespace {

// An entry keeps this much of its message, cut at a character; the page shows the
// entry and links to the whole message.
constexpr std::size_t MAX_ENTRY_TEXT_BYTES = 300;
// All entries together stop here: the page's browser holds the whole index.
constexpr std::size_t MAX_ENTRY_BYTES = 24u << 20;

std::string_view cut_at_character(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
    return text.substr(0, max);
}

}  // namespace

void SearchIndex::add_conversation(std::string words, std::vector<std::string> page_links) {
    words_.push_back(std::move(words));
    pages_.push_back(std::move(page_links));
}

bool SearchIndex::add_message(std::size_t conversation, std::size_t page, std::int64_t mid,
                              const std::optional<LocalTime>& when, std::string_view sender, std::string_view text) {
    if (full_) return false;
    std::string entry = messages_.empty() ? "\r\n[" : ",\r\n[";
    entry += std::to_string(conversation) + "," + std::to_string(page) + "," + std::to_string(mid) + ",\"";
    if (when) {
        append_date(entry, *when);
        entry += ' ';
        append_time12(entry, *when);
    }
    entry += "\",";
    append_json_string(entry, cut_at_character(sender, MAX_ENTRY_TEXT_BYTES));
    entry += ',';
    append_json_string(entry, cut_at_character(text, MAX_ENTRY_TEXT_BYTES));
    entry += ']';
    if (messages_.size() + entry.size() > MAX_ENTRY_BYTES) {
        full_ = true;
        return false;
    }
    messages_ += entry;
    return true;
}

void SearchIndex::write(const std::filesystem::path& path) const {
    std::string text = "var VELMORA_SEARCH = {\"words\": [";
    for (std::size_t i = 0; i < words_.size(); ++i) {
        text += i ? ",\r\n" : "\r\n";
        append_json_string(text, words_[i]);
    }
    text += "],\r\n\"pages\": [";
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        text += i ? ",\r\n[" : "\r\n[";
        for (std::size_t p = 0; p < pages_[i].size(); ++p) {
            if (p) text += ',';
            append_json_string(text, pages_[i][p]);
        }
        text += ']';
    }
    text += "],\r\n\"messages\": [";
    platform::StagedFile file(path);
    file.write(text);
    file.write(messages_);
    file.write(full_ ? "],\r\n\"complete\": false};\r\n" : "],\r\n\"complete\": true};\r\n");
    file.commit();
}

// Card i of the index page is conversation i of the index. A query matches a card
// when each of its words is part of a word of the name, of a participant or of the
// messages, and a message entry when each is part of its sender or its text; the
// first MAX_SHOWN matching messages are listed, each linking to its page at the
// message. Names are read from the page as text, every output is set as text,
// never as markup, and links are built only from the export's own page links and
// numbers. The index loads on the first use of the search box.
const std::string& search_script() {
    static const std::string script = R"JS(
(function () {
  var MAX_SHOWN = 50;
  var q = document.getElementById('q'), found = document.getElementById('found');
  var results = document.getElementById('results');
  var cards = Array.prototype.slice.call(document.querySelectorAll('a.card'));
  var words = null, pages = [], entries = [], folded = [], complete = true, asked = false;
  function fold(s) { return s.toUpperCase().normalize('NFKC').toLowerCase(); }
  function terms(s) { return fold(s).split(/[\x00-\x2f\x3a-\x40\x5b-\x60\x7b-\x7f]+/).filter(Boolean); }
  var titles = cards.map(function (c) { return c.querySelector('b').textContent; });
  var names = titles.map(function (t) { return ' ' + terms(t).join(' '); });
  function load() {
    if (asked) return;
    asked = true;
    var s = document.createElement('script');
    s.src = 'search-index.js';
    s.onload = function () {
      var data = window.VELMORA_SEARCH || {};
      words = (Array.isArray(data.words) ? data.words : []).map(function (w) { return ' ' + w; });
      pages = Array.isArray(data.pages) ? data.pages : [];
      entries = (Array.isArray(data.messages) ? data.messages : []).filter(function (e) {
        return Array.isArray(e) && e.length === 6 && typeof e[4] === 'string' && typeof e[5] === 'string';
      });
      folded = entries.map(function (e) { return fold(e[4] + ' ' + e[5]); });
      complete = data.complete !== false;
      run();
    };
    s.onerror = function () { words = []; run(); };
    document.head.appendChild(s);
  }
  function link(e) {
    var list = pages[e[0]], page = Array.isArray(list) ? list[e[1]] : null;
    if (typeof page !== 'string' || !/^conversations\/[A-Za-z0-9%._~-]+$/.test(page)) return null;
    return page + '#m' + Math.floor(Number(e[2]));
  }
  function add(parent, tag, text) {
    var el = document.createElement(tag);
    el.textContent = text;
    parent.appendChild(el);
    return el;
  }
  function list(t) {
    results.textContent = '';
    if (!t.length || !words) return;
    var matched = 0;
    for (var i = 0; i < entries.length; i++) {
      if (!t.every(function (w) { return folded[i].indexOf(w) >= 0; })) continue;
      var href = link(entries[i]);
      if (!href) continue;
      if (++matched > MAX_SHOWN) continue;
      var e = entries[i], a = document.createElement('a');
      a.className = 'result';
      a.href = href;
      add(a, 'b', typeof titles[e[0]] === 'string' ? titles[e[0]] : '');
      add(a, 'small', ' ' + String(e[3]) + ' \u00b7 ' + e[4]);
      add(a, 'span', e[5]);
      results.appendChild(a);
    }
    var head = document.createElement('p');
    head.textContent = !matched ? 'No message matches.'
      : matched > MAX_SHOWN ? 'The first ' + MAX_SHOWN + ' of ' + matched + ' matching messages:'
      : matched + (matched === 1 ? ' matching message:' : ' matching messages:');
    results.insertBefore(head, results.firstChild);
    if (!complete) add(results, 'p', 'Only the earlier messages of a very large backup are searched here.');
  }
  function run() {
    var t = terms(q.value), shown = 0;
    cards.forEach(function (card, i) {
      var text = words && typeof words[i] === 'string' ? words[i] : '';
      var hit = t.every(function (w) { return names[i].indexOf(w) >= 0 || text.indexOf(w) >= 0; });
      card.style.display = hit ? '' : 'none';
      if (hit) shown++;
    });
    if (!t.length) found.textContent = '';
    else if (!words) found.textContent = 'Searching messages...';
    else if (!shown) found.textContent = 'No conversation matches.';
    else found.textContent = shown + ' of ' + cards.length + (cards.length === 1 ? ' conversation' : ' conversations');
    list(t);
  }
  q.addEventListener('focus', load);
  q.addEventListener('input', function () { load(); run(); });
  if (q.value) { load(); run(); }
})();
)JS";
    return script;
}

}  // namespace velmora::messages_export::detail
