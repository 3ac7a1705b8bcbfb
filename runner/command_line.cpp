#include "command_line.h"

#include <QStringDecoder>

#include "win32.h"

#if defined(_WIN32)
#include <shellapi.h>
#endif

namespace kv::runner {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool validUtf16(const char16_t* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (isLowSurrogate(text[i])) return false;
    if (!isHighSurrogate(text[i])) continue;
    if (i + 1 == length || !isLowSurrogate(text[i + 1])) return false;
    ++i;
  }
  return true;
}

QString argumentText(const char16_t* text) { return QString::fromStdString(WideToUtf8(text)); }

}  // namespace

std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  std::size_t length = 0;
  while (length < kMaxArgumentUnits && text[length] != 0) ++length;
  if (length == 0 || !validUtf16(text, length)) return {};
  const QByteArray utf8 = QString::fromUtf16(text, static_cast<qsizetype>(length)).toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

#if defined(_WIN32)

QStringList CollectCommandLineArguments(int, char**) {
  QStringList arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.append(argumentText(reinterpret_cast<const char16_t*>(argv[i])));
  LocalFree(argv);
  return arguments;
}

#else

QStringList CollectCommandLineArguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(argv[i]));
    arguments.append(decoder.hasError() ? QString() : argumentText(reinterpret_cast<const char16_t*>(text.utf16())));
  }
  return arguments;
}

#endif

}  // namespace kv::runner
