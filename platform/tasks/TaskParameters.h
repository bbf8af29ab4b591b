// Named text values whose names match without regard to letter case: a task's parameters,
// and the fields of a job request.
#pragma once

#include <QString>
#include <utility>
#include <vector>

class TTaskParameters {
 public:
  // Sets `name` to `value`; a name already present (in any letter case) keeps its place and
  // takes the new value.
  void Set(const QString& name, const QString& value);
  // Sets `name` only when it is not present yet: the first value given for a name wins.
  void Add(const QString& name, const QString& value);
  // The value of `name`; nullptr when it is not present.
  const QString* Find(const QString& name) const;
  // The value of `name`; empty when it is not present.
  QString Value(const QString& name) const;

 private:
  std::vector<std::pair<QString, QString>> FEntries;
};
