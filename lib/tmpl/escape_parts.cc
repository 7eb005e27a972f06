#include "lib/tmpl/escape_parts.h"

#include <algorithm>
#include <set>

#include "lib/tmpl/transition.h"

namespace tmpl {

namespace {

// "<!DOCTYPE" is the one '<' in template text left as it is: it opens no tag and
// must stay raw for the browser to leave quirks mode.
bool starts_with_doctype(std::string_view s) {
  constexpr std::string_view doctype = "<!DOCTYPE";
  if (s.size() < doctype.size()) return false;
  for (std::size_t i = 0; i < doctype.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != doctype[i]) return false;
  }
  return true;
}

// ECMAScript LineTerminators: a comment holding one still ends a line, which
// matters for automatic semicolon insertion and for "-->" at a line's start.
bool has_line_terminator(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// How many bytes of the text just read opened comment state `s`.
std::size_t comment_opener(State s) {
  switch (s) {
    case State::html_cmt:
    case State::js_html_open_cmt:
      return 4;
    case State::js_html_close_cmt:
      return 3;
    default:
      return 2;
  }
}

}  // namespace

// Template text is trusted, yet two edits keep what it means after escaping: a
// '<' in text or RCDATA that opens no tag becomes "&lt;", so that a value printed
// right after it cannot complete a tag name; comments are removed, as Go's
// html/template does, so no comment reaches the browser for it to read in its
// own way (conditional comments of old Internet Explorer).
Context escape_text(Context c, std::string_view s, std::string& edited, bool& changed, std::size_t& error_offset) {
  std::string b;
  std::size_t written = 0, i = 0;
  while (i != s.size()) {
    auto [c1, nread] = context_after_text(c, s.substr(i));
    std::size_t i1 = i + nread;
    if (c1.state == State::error) error_offset = i;
    if (c.state == State::text || c.state == State::rcdata) {
      std::size_t end = i1;
      if (c1.state != c.state) {
        // The '<' that opened a tag or comment stays.
        for (std::size_t j = end; j > i; --j) {
          if (s[j - 1] == '<') {
            end = j - 1;
            break;
          }
        }
      }
      for (std::size_t j = i; j < end; ++j) {
        if (s[j] == '<' && !starts_with_doctype(s.substr(j))) {
          b.append(s, written, j - written);
          b += "&lt;";
          written = j + 1;
        }
      }
    } else if (is_comment(c.state) && c.delim == Delim::none) {
      // A removed block comment still separates tokens (and lines, for JS).
      if (c.state == State::js_block_cmt)
        b += has_line_terminator(s.substr(written, i1 - written)) ? '\n' : ' ';
      else if (c.state == State::css_block_cmt)
        b += ' ';
      written = i1;
    }
    // A comment in an attribute value is kept: its text is the value.
    if (c.state != c1.state && is_comment(c1.state) && c1.delim == Delim::none) {
      std::size_t cs = i1 - std::min(i1, comment_opener(c1.state));
      if (cs > written) b.append(s, written, cs - written);
      written = i1;
    }
    if (i == i1 && c == c1) return error_context("internal error: no progress escaping text");
    c = c1;
    i = i1;
  }
  if (written != 0 && c.state != State::error) {
    if (!is_comment(c.state) || c.delim != Delim::none) b.append(s, written);
    edited = std::move(b);
    changed = true;
  }
  return c;
}

namespace {

bool is_predefined(Func f) { return f == Func::html || f == Func::urlquery; }

// The built-in that gives the same protection as an escaper, or the escaper itself.
Func normalized(Func f) {
  switch (f) {
    case Func::esc_attr:
    case Func::esc_html:
    case Func::esc_rcdata:
      return Func::html;
    case Func::esc_url:
    case Func::esc_url_normalizer:
      return Func::urlquery;
    default:
      return f;
  }
}

// Whether `next` adds nothing after `last`: esc_comment prints nothing, and the
// CSS and JS string escapers already leave no quote or '&' for esc_attr to
// change. Dropping these keeps the pipelines Go's escaper would build.
bool redundant(Func last, Func next) {
  switch (last) {
    case Func::esc_comment:
      return next == Func::esc_attr || next == Func::esc_nospace || next == Func::esc_html;
    case Func::esc_css:
    case Func::esc_js_regexp:
    case Func::esc_js_str:
    case Func::esc_js_tmpl_lit:
      return next == Func::esc_attr;
    case Func::esc_url:
      return next == Func::esc_url_normalizer;
    default:
      return false;
  }
}

const Arg* head_identifier(const Command& c) {
  return !c.args.empty() && c.args[0].type == ArgType::identifier ? &c.args[0] : nullptr;
}

Command ident_command(Func f, std::size_t pos) {
  Command c;
  c.pos = pos;
  Arg a;
  a.type = ArgType::identifier;
  a.pos = pos;
  a.func = f;
  a.text = std::string(function_name(f));
  c.args.push_back(std::move(a));
  return c;
}

void append_cmd(std::vector<Command>& cmds, Command cmd) {
  if (!cmds.empty()) {
    const Arg* last = head_identifier(cmds.back());
    const Arg* next = head_identifier(cmd);
    if (last && next && redundant(last->func, next->func)) return;
  }
  cmds.push_back(std::move(cmd));
}

}  // namespace

// A pipeline that already ends in the predefined html or urlquery keeps it where
// it does the escaper's work, so its output matches Go's; the other escapers are
// appended after the pipeline's own commands, so they see its final value.
void ensure_pipeline_contains(Pipe& p, std::vector<Func> s) {
  if (s.empty()) return;
  std::size_t len = p.cmds.size();
  if (len > 0) {
    Command& last = p.cmds.back();
    const Arg* id = head_identifier(last);
    if (id && is_predefined(id->func)) {
      Func esc = id->func;
      if (p.cmds.size() == 1 && last.args.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}, so html can merge below.
        Arg& head = last.args[0];
        head.func = Func::eval_args;
        head.text = std::string(function_name(Func::eval_args));
        append_cmd(p.cmds, ident_command(esc, p.pos));
        ++len;
      }
      bool dup = false;
      for (Func& f : s) {
        if (normalized(f) == normalized(esc)) {
          f = esc;
          dup = true;
        }
      }
      if (dup) --len;
    }
  }
  std::vector<Command> cmds(std::make_move_iterator(p.cmds.begin()),
                            std::make_move_iterator(p.cmds.begin() + static_cast<std::ptrdiff_t>(len)));
  std::set<Func> inserted;
  for (const Command& c : cmds)
    if (const Arg* id = head_identifier(c)) inserted.insert(normalized(id->func));
  for (Func f : s)
    if (!inserted.count(normalized(f))) append_cmd(cmds, ident_command(f, p.pos));
  p.cmds = std::move(cmds);
}

}  // namespace tmpl
