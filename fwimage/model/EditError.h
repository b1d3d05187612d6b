// SPDX-License-Identifier: MIT
// A failure of an edit, or of finding what it acts on, said in one line: a value that the
// edits return, never an exception.
#pragma once

#include <string>
#include <variant>

namespace FwImage {

struct EditError {
  std::string Message;
  bool NoRoom = false; // the edit does not fit where it was asked: room elsewhere may help
};

template <typename T> using OrError = std::variant<T, EditError>;

template <typename T> bool Failed(const OrError<T> &Result) {
  return std::holds_alternative<EditError>(Result);
}

template <typename T> EditError ErrorOf(const OrError<T> &Result) {
  return std::get<EditError>(Result);
}

} // namespace FwImage
