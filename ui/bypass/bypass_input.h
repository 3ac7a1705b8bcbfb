#pragma once
// One bypass rule as the user types it: a numeric IPv4 or IPv6 address or subnet, turned into the
// canonical text the rules page stores and compares ("203.0.113.0/24", "2001:db8::1/128"). The
// host checks the rules again when they are saved; this is only the first line, so that the
// user hears about a typo while the dialog is still open.

#include <QString>
#include <QStringList>

#include <optional>

namespace kv::ui {

// The two answers to an entry that cannot be added (English; shown through clientText).
inline const QString kBypassInvalidEntryText = QStringLiteral("Enter a valid IPv4 or IPv6 address or subnet.");
inline const QString kBypassDuplicateEntryText = QStringLiteral("This address or subnet is already in the list.");

// The longest entry accepted, in UTF-16 code units (the field's limit as well).
inline constexpr int kBypassInputMaxLength = 64;

class BypassIPInput {
 public:
  // None unless `text` is exactly one address or subnet: no surrounding blanks, no host name, no
  // port, no zone, no leading zeros in a decimal field or in the length.
  static std::optional<BypassIPInput> parse(const QString& text);

  // The address with its host bits cleared, "/" and the prefix length.
  const QString& canonical() const { return canonical_; }

 private:
  explicit BypassIPInput(QString canonical) : canonical_(std::move(canonical)) {}
  QString canonical_;
};

// The message for an entry that is not valid or whose canonical form is already listed (entries
// of the list that do not parse never match); none when it can be added.
std::optional<QString> bypassInputError(const QString& text, const QStringList& existing);

// A character put into the field by one of the dialog's insert buttons: the new text and where the
// caret goes (right after the character).
struct BypassFieldEdit {
  QString text;
  int caret = 0;
};
// Replaces the selection [start, end) (either order) with `character`; a selection that is not a
// range inside the text (-1 when the field never had one) inserts at the end. None when the result
// would be longer than the field's limit.
std::optional<BypassFieldEdit> insertIntoBypassField(const QString& text, int selectionStart, int selectionEnd,
                                                     const QString& character);

}  // namespace kv::ui
