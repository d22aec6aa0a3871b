// What the command line's option table does beyond parsing values
// (io/command_line.h): help text without the parser's own annotations, the
// nearest option for a mistyped one, and the check that IMAGE is not a
// text file given by mistake.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace s3c2440 {

// Help that shows each option with its value's name only (`--fin HZ`), not
// the parser's types, ranges, "REQUIRED" or "Excludes:".
class PlainHelp : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override;
};

// The message for an argument the table does not know: with the option
// nearest to it by edit distance when one is close ("did you mean --fast?").
std::string unknownArgumentMessage(const CLI::App& app, const std::string& argument);

// True when the file's first bytes are lines of text (printable ASCII or
// UTF-8, white space, at least one line feed) and it is not an ELF file: a
// README or a source file rather than an image. An unreadable file is no
// text: the loader reports it.
bool looksLikeText(const std::string& path);

}  // namespace s3c2440
