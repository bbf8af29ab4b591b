/*
 * Stores the pairs in one vector searched front to back with a case-insensitive compare, so each
 * name occurs once and entries keep the order first given.
 */
#include "TaskParameters.h"

#include <algorithm>

namespace {

template <class TEntries>
auto FindEntry(TEntries& entries, const QString& name) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
    return QString::compare(entry.first, name, Qt::CaseInsensitive) == 0;
  });
}

}  // namespace

const QString* TTaskParameters::Find(const QString& name) const {
  const auto found = FindEntry(FEntries, name);
  // The pointer is into the vector and stops being valid when a later call appends an entry.
  return found == FEntries.end() ? nullptr : &found->second;
}

QString TTaskParameters::Value(const QString& name) const {
  const QString* value = Find(name);
  return value == nullptr ? QString() : *value;
}

void TTaskParameters::Set(const QString& name, const QString& value) {
  const auto found = FindEntry(FEntries, name);
  if (found != FEntries.end())
    found->second = value;
  else
    FEntries.emplace_back(name, value);
}

void TTaskParameters::Add(const QString& name, const QString& value) {
  if (Find(name) == nullptr) FEntries.emplace_back(name, value);
}
