// TDropFileTarget: takes files dropped on one target widget (and on the widgets lying on
// it) while it is enabled. A drop the source offers as a move is answered as a copy (or,
// when the source offers no copy, as no action), so the source always keeps its file.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class QDropEvent;
class QWidget;

class TDropFileTarget : public QObject {
 public:
  // Watches `target` for drops; the target's drops are accepted from then on.
  explicit TDropFileTarget(QWidget* target);

  // While false the target accepts no drop.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled) { FEnabled = enabled; }

  // Called with the dropped files' local paths, in the order the source listed them.
  std::function<void(const QStringList& files)> OnDrop;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static QStringList LocalFiles(const QDropEvent& event);
  bool FEnabled = true;
};
