#pragma once
// The translation table's rows, private to the texts layer (client_text.cpp builds its lookups from
// them). One row holds an English key and its five translations, so every language has the same
// keys in the same order by construction.

#include <span>

namespace kv::ui {

struct TranslationRow {
  const char* en;
  const char* zh;
  const char* th;
  const char* ms;
  const char* ru;
  const char* fr;
};

std::span<const TranslationRow> translationRows();

}  // namespace kv::ui
