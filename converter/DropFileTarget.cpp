#include "DropFileTarget.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

TDropFileTarget::TDropFileTarget(QWidget* target) : QObject(target) {
  // Drag events go to the innermost widget that accepts drops; the widgets lying on the
  // target accept none, so their drags reach the target and this filter.
  target->setAcceptDrops(true);
  target->installEventFilter(this);
}

QStringList TDropFileTarget::LocalFiles(const QDropEvent& event) {
  QStringList files;
  if (event.mimeData() == nullptr) return files;
  for (const QUrl& url : event.mimeData()->urls())
    if (url.isLocalFile()) files.append(url.toLocalFile());
  return files;
}

bool TDropFileTarget::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (FEnabled && !LocalFiles(*drag).isEmpty()) {
        // Copy and link are offered back as they are; a move becomes a copy where the
        // source allows one.
        drag->setDropAction(drag->proposedAction());
        if (drag->proposedAction() == Qt::MoveAction) drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!FEnabled) {
        drop->ignore();
        return true;
      }
      const QStringList files = LocalFiles(*drop);
      if (!files.isEmpty() && OnDrop) OnDrop(files);
      // Tell the source nothing was moved, so it keeps its file: a copy where it offers
      // one, else no action at all.
      if (drop->dropAction() == Qt::MoveAction)
        drop->setDropAction(drop->possibleActions() & Qt::CopyAction ? Qt::CopyAction
                                                                     : Qt::IgnoreAction);
      drop->accept();
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}
