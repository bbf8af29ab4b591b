/*
 * Posts one desktop notification per job end through the session bus's notification service, first
 * asking the service's capabilities and then sending Notify, both as asynchronous calls.
 * FCallsAwaited counts replies still to come and FShownId holds the one notification whose actions
 * are still awaited; together they make Pending(). Each reply, action, close or FLimit timeout
 * ends in Settle, which calls OnSettled once neither is left. An answered action opens the PDF
 * through the desktop's URL opener or asks the file manager to show it, falling back to opening
 * its folder.
 */
#include "JobNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include "notifications_interface.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// Action keys; "default" is a click on the notification itself.
const QString kDefaultAction = QStringLiteral("default");
const QString kOpenAction = QStringLiteral("open");
const QString kFolderAction = QStringLiteral("folder");

constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;

// The text after the last slash; with no slash, lastIndexOf gives -1 and the whole path is kept,
// e.g. "/home/a/x.pdf" gives "x.pdf".
QString FileName(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// "/home/a/x.pdf" gives "/home/a"; "/x.pdf" (slash at 0) and "x.pdf" (no slash, -1) both give "/".
QString Folder(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Whether this session has a bus to ask at all: a desktop session names it, or keeps it at
// its standard place in the runtime folder. Without one, D-Bus is not touched: its client
// would only start a thread of its own and find nothing.
bool SessionBusKnown() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Each call makes a new proxy owned by `parent`, so the proxies made by Post live as long as this
// object.
OrgFreedesktopNotificationsInterface* Service(QObject* parent) {
  return new OrgFreedesktopNotificationsInterface(kService, kPath, QDBusConnection::sessionBus(),
                                                  parent);
}

}  // namespace

TJobNotifier::TJobNotifier(QObject* parent) : QObject(parent), FLimit(new QTimer(this)) {
  FLimit->setSingleShot(true);
  // The timer runs only while a notification with actions is shown; FLimit restarts with each such
  // notification.
  connect(FLimit, &QTimer::timeout, this, [this] {
    // Not answered in time: the process ends; the notification may stay, without actions.
    FShownId = 0;
    Settle();
  });
}

TJobNotifier::~TJobNotifier() = default;

void TJobNotifier::NotifyWritten(const QString& pdf) {
  Post(QStringLiteral("Searchable PDF written: ") + FileName(pdf), Folder(pdf), pdf, true);
}

void TJobNotifier::NotifyFailed(const QString& pdf, const QString& failure) {
  Post(QStringLiteral("No searchable PDF written: ") + FileName(pdf), failure, pdf, false);
}

bool TJobNotifier::Pending() const { return FCallsAwaited > 0 || FShownId != 0; }

void TJobNotifier::Post(const QString& summary, const QString& body, const QString& pdf,
                        bool withActions) {
  // Both checks come before any D-Bus object is made, so without a bus nothing is counted and
  // OnSettled is not called.
  if (!SessionBusKnown() || !QDBusConnection::sessionBus().isConnected()) return;
  auto* service = Service(this);
  // The signals of the first proxy only are connected; that proxy is a child of this object and
  // stays, so it carries the answers for every later notification too.
  if (!FSignalsConnected) {
    FSignalsConnected = true;
    connect(service, &OrgFreedesktopNotificationsInterface::ActionInvoked, this,
            &TJobNotifier::ActionInvoked);
    connect(service, &OrgFreedesktopNotificationsInterface::NotificationClosed, this,
            &TJobNotifier::NotificationClosed);
  }
  // What the service can show decides the notification: actions only where it offers them,
  // text escaped where it reads markup.
  ++FCallsAwaited;
  auto* capabilities = new QDBusPendingCallWatcher(service->GetCapabilities(), this);
  connect(capabilities, &QDBusPendingCallWatcher::finished, this,
          [this, service, summary, body, pdf, withActions](QDBusPendingCallWatcher* watcher) {
            watcher->deleteLater();
            const QDBusPendingReply<QStringList> reply = *watcher;
            if (reply.isError()) {  // no notification service: nothing changes
              --FCallsAwaited;
              return Settle();
            }
            const QStringList offered = reply.value();
            const bool actions = withActions && offered.contains(QStringLiteral("actions"));
            const QString text =
                offered.contains(QStringLiteral("body-markup")) ? body.toHtmlEscaped() : body;
            QVariantMap hints;
            hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zelvan"));
            // A written PDF is posted at normal urgency, a failure at critical.
            hints.insert(QStringLiteral("urgency"),
                         QVariant::fromValue(withActions ? kUrgencyNormal : kUrgencyCritical));
            // The list alternates action key and the label the service shows for it.
            const QStringList actionList =
                actions ? QStringList{kDefaultAction, QStringLiteral("Open"),
                                      kOpenAction,    QStringLiteral("Open PDF"),
                                      kFolderAction,  QStringLiteral("Show in folder")}
                        : QStringList{};
            auto* posted = new QDBusPendingCallWatcher(
                service->Notify(QStringLiteral("ZELVAN"), 0, QStringLiteral("zelvan"), summary,
                                text, actionList, hints, -1),
                this);
            connect(posted, &QDBusPendingCallWatcher::finished, this,
                    [this, pdf, actions](QDBusPendingCallWatcher* notified) {
                      notified->deleteLater();
                      const QDBusPendingReply<uint> id = *notified;
                      // Only a notification that offers actions and got a nonzero id is waited
                      // for; a later one takes over FShownId and FShownPdf from an earlier one.
                      if (!id.isError() && actions && id.value() != 0) {
                        FShownId = id.value();
                        FShownPdf = pdf;
                        FLimit->start(FAnswerLimitMs);
                      }
                      // Decremented after FShownId is set, so the Settle below still sees the
                      // shown notification as pending.
                      --FCallsAwaited;
                      Settle();
                    });
          });
}

void TJobNotifier::ActionInvoked(uint id, const QString& action) {
  // The service signals every program's notifications; only the one still awaited here counts.
  if (id == 0 || id != FShownId) return;  // another program's notification
  const QString pdf = FShownPdf;
  // Cleared first; a folder action raises FCallsAwaited in ShowInFolder before the Settle below,
  // so the process still waits for that reply.
  FShownId = 0;
  if (action == kOpenAction || action == kDefaultAction)
    QDesktopServices::openUrl(QUrl::fromLocalFile(pdf));
  else if (action == kFolderAction)
    ShowInFolder(pdf);
  Settle();
}

void TJobNotifier::NotificationClosed(uint id, uint /*reason*/) {
  if (id == 0 || id != FShownId) return;
  FShownId = 0;
  Settle();
}

void TJobNotifier::ShowInFolder(const QString& pdf) {
  // The file manager shows the folder with the PDF selected; without one on the bus, the
  // folder is opened as any folder is.
  QDBusMessage call = QDBusMessage::createMethodCall(
      kFileManagerService, kFileManagerPath, kFileManagerService, QStringLiteral("ShowItems"));
  // ShowItems takes a list of file URIs and a startup id, left empty here.
  call << QStringList{QUrl::fromLocalFile(pdf).toString(QUrl::FullyEncoded)} << QString();
  ++FCallsAwaited;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, pdf](QDBusPendingCallWatcher* shown) {
            shown->deleteLater();
            // Any error, a missing file manager among them, falls back to opening the PDF's
            // folder.
            if (shown->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(Folder(pdf)));
            --FCallsAwaited;
            Settle();
          });
}

// OnSettled runs each time this is reached with nothing pending; the stopped timer can then no
// longer fire.
void TJobNotifier::Settle() {
  if (Pending()) return;
  FLimit->stop();
  if (OnSettled) OnSettled();
}
