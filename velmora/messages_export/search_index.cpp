// The index page's search: a script file of every conversation's words, which the
// page loads beside itself (a script element works from file://, where reading a
// data file does not), and the page's own script that filters the conversation
// cards by name and by message text. Nothing leaves the computer.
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

void write_search_index(const std::filesystem::path& path, const std::vector<std::string>& words) {
    std::string text = "var VELMORA_SEARCH = {\"words\": [";
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += i ? ",\r\n" : "\r\n";
        append_json_string(text, words[i]);
    }
    text += "]};\r\n";
    platform::StagedFile file(path);
    file.write(text);
    file.commit();
}

// Card i of the index page is conversation i of the words list. A query matches a
// card when each of its words is part of a word of the name or of the messages.
// Names are read from the page as text and every output is set as text, never as
// markup. The words load on the first use of the search box.
const std::string& search_script() {
    static const std::string script = R"JS(
(function () {
  var q = document.getElementById('q'), found = document.getElementById('found');
  var cards = Array.prototype.slice.call(document.querySelectorAll('a.card'));
  var words = null, asked = false;
  function fold(s) { return s.toUpperCase().normalize('NFKC').toLowerCase(); }
  function terms(s) { return fold(s).split(/[\x00-\x2f\x3a-\x40\x5b-\x60\x7b-\x7f]+/).filter(Boolean); }
  var names = cards.map(function (c) { return ' ' + terms(c.querySelector('b').textContent).join(' '); });
  function load() {
    if (asked) return;
    asked = true;
    var s = document.createElement('script');
    s.src = 'search-index.js';
    s.onload = function () {
      var data = window.VELMORA_SEARCH;
      words = (data && Array.isArray(data.words) ? data.words : []).map(function (w) { return ' ' + w; });
      run();
    };
    s.onerror = function () { words = []; run(); };
    document.head.appendChild(s);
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
  }
  q.addEventListener('focus', load);
  q.addEventListener('input', function () { load(); run(); });
  if (q.value) { load(); run(); }
})();
)JS";
    return script;
}

}  // namespace velmora::messages_export::detail
