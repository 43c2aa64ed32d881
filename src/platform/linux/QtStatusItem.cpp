#include "platform/linux/QtStatusItem.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextLayout>
#include <QToolTip>
#include <QWidgetAction>

namespace vk::linux_backend {

namespace {

constexpr int rowWidth = 340;
// Between a row's title and its detail (a dictation's age).
constexpr int detailGap = 24;
const char* const rowProperty = "vkRow";

QString text(const std::string& s) { return QString::fromStdString(s); }

QString plainText(QString title) { return title.replace('&', "&&"); }

// The plain line of a row: what a menu without widgets shows. A title that
// may run long (a minute of dictation) is cut short at its end, within the
// width of the menu's other rows, instead of making the menu as wide as the
// screen; every other row keeps its whole text.
QString plainTitle(const MenuRow& row) {
  const QFontMetrics metrics(QApplication::font("QMenu"));
  const QString detail = text(row.detail);
  QString title = text(row.title);
  if (row.cutShort) {
    const int room = rowWidth - (detail.isEmpty() ? 0 : metrics.horizontalAdvance(detail) + detailGap);
    title = metrics.elidedText(title, Qt::ElideRight, room);
  }
  title = plainText(title);
  if (!detail.isEmpty()) title += "\t" + detail;
  return title;
}

// A note as plain lines, each within the width of the menu's rows.
QStringList noteLines(const QString& note) {
  const QFont font = QApplication::font("QMenu");
  QStringList lines;
  for (const QString& paragraph : note.split('\n')) {
    if (paragraph.isEmpty()) {
      lines << QString();
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(rowWidth);
      lines << plainText(paragraph.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
  }
  return lines;
}

const char* dotColour(int indicator) {
  switch (indicator) {
    case 0: return "#34c759";
    case 2: return "#ffcc00";
    default: return "#8e8e93";
  }
}

// The header: a coloured dot and the status line.
QWidget* makeHeader(QMenu& menu) {
  auto* widget = new QWidget(&menu);
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(14, 8, 14, 8);
  layout->setSpacing(10);
  auto* dot = new QLabel(widget);
  dot->setObjectName("dot");
  dot->setFixedSize(14, 14);
  auto* label = new QLabel(widget);
  label->setObjectName("text");
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  // The header is never chosen, yet it is the menu's main line: not greyed.
  label->setStyleSheet("color: palette(window-text);");
  layout->addWidget(dot);
  layout->addWidget(label, 1);
  return widget;
}

// A note: wrapping small print.
QWidget* makeNote(QMenu& menu) {
  auto* label = new QLabel(&menu);
  label->setObjectName("text");
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setContentsMargins(14, 4, 14, 4);
  label->setFixedWidth(rowWidth);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  return label;
}

}  // namespace

QtStatusItem::QtStatusItem() : tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setToolTip("Vantrel Kesto");
  // A click on the icon opens the same menu as the context click.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (menu_ && reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
}

// The menu and its widgets go before the icon that shows them.
QtStatusItem::~QtStatusItem() {
  actions_.clear();
  noteLines_.clear();
  if (tray_) tray_->setContextMenu(nullptr);
  menu_.reset();
  tray_.reset();
}

bool QtStatusItem::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool QtStatusItem::setIcon(const StatusItemIcon& icon) {
  QIcon chosen;
  if (icon.image) chosen = QIcon(text(icon.image->string()));
  if (chosen.isNull() || chosen.availableSizes().isEmpty()) chosen = QIcon::fromTheme(text(icon.symbol));
  if (chosen.isNull()) return false;
  icon_ = std::make_unique<QIcon>(chosen);
  showIcon();
  if (!tray_->isVisible()) tray_->show();
  return true;
}

void QtStatusItem::setBadge(bool shown) {
  badge_ = shown;
  if (icon_) showIcon();
}

void QtStatusItem::showIcon() {
  if (!badge_) {
    tray_->setIcon(*icon_);
    return;
  }
  QPixmap picture = icon_->pixmap(QSize(32, 32));
  if (picture.isNull()) picture = QPixmap(32, 32);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 149, 0));
  painter.drawEllipse(QRectF(picture.width() * 0.62, 0, picture.width() * 0.38, picture.height() * 0.38));
  painter.end();
  tray_->setIcon(QIcon(picture));
}

void QtStatusItem::setTitle(const std::string& title) {
  const QString tip = title.empty() ? QString("Vantrel Kesto") : "Vantrel Kesto —" + text(title);
  tray_->setToolTip(tip);
  // An embedded icon's tool tip is drawn as the pointer enters the icon; one
  // on screen is replaced in place, so that it follows the live words.
  if (QToolTip::isVisible() && tray_->geometry().contains(QCursor::pos())) QToolTip::showText(QCursor::pos(), tip);
}

void QtStatusItem::watchMenu(QMenu& menu, const std::string& menuID) {
  menu.setToolTipsVisible(false);
  QObject::connect(&menu, &QMenu::aboutToShow, [this, menuID] {
    if (auto e = events(); e && e->menuWillOpen) e->menuWillOpen(menuID);
  });
  QObject::connect(&menu, &QMenu::aboutToHide, [this, menuID] {
    if (auto e = events(); e && e->menuDidClose) e->menuDidClose(menuID);
  });
  QObject::connect(&menu, &QMenu::hovered, [this, menuID](QAction* action) {
    const std::string row = action ? action->property(rowProperty).toString().toStdString() : "";
    if (auto e = events(); e && e->highlighted) e->highlighted(menuID, row);
  });
}

void QtStatusItem::setMenu(const MenuRow& root) {
  actions_.clear();
  shown_.clear();
  noteLines_.clear();
  if (tray_) tray_->setContextMenu(nullptr);
  menu_ = std::make_unique<QMenu>();
  watchMenu(*menu_, "");
  for (const auto& row : root.children) addRow(*menu_, row);
  tray_->setContextMenu(menu_.get());
}

void QtStatusItem::addRow(QMenu& menu, const MenuRow& row) {
  QAction* action = nullptr;
  switch (row.kind) {
    case MenuRowKind::separator: action = menu.addSeparator(); break;
    case MenuRowKind::submenu: {
      QMenu* submenu = menu.addMenu(plainTitle(row));
      watchMenu(*submenu, row.id);
      for (const auto& child : row.children) addRow(*submenu, child);
      action = submenu->menuAction();
      break;
    }
    case MenuRowKind::header:
    case MenuRowKind::note: {
      auto* widgetAction = new QWidgetAction(&menu);
      widgetAction->setDefaultWidget(row.kind == MenuRowKind::header ? makeHeader(menu) : makeNote(menu));
      menu.addAction(widgetAction);
      action = widgetAction;
      break;
    }
    case MenuRowKind::action:
    case MenuRowKind::check:
    case MenuRowKind::toggle: {
      action = menu.addAction(plainTitle(row));
      action->setCheckable(row.kind != MenuRowKind::action);
      if (!row.keyEquivalent.empty()) action->setShortcut(QKeySequence("Ctrl+" + text(row.keyEquivalent).toUpper()));
      const std::string id = row.id;
      QObject::connect(action, &QAction::triggered, [this, id, action] {
        // The mark shows what is stored: the model answers with the new state.
        if (auto shown = shown_.find(id); shown != shown_.end()) action->setChecked(shown->second.checked);
        if (auto e = events(); e && e->chosen) e->chosen(id);
      });
      break;
    }
  }
  action->setProperty(rowProperty, text(row.id));
  actions_[row.id] = action;
  applyRow(row);
}

void QtStatusItem::applyRow(const MenuRow& row) {
  auto found = actions_.find(row.id);
  if (found == actions_.end()) return;
  QAction* action = found->second;
  shown_[row.id] = row;
  action->setVisible(!row.hidden);
  action->setEnabled(row.enabled);
  if (row.kind == MenuRowKind::separator) return;
  if (row.kind == MenuRowKind::note)
    showNoteLines(row, *action);
  else
    action->setText(plainTitle(row));
  if (action->isCheckable()) action->setChecked(row.checked);
  auto* widgetAction = qobject_cast<QWidgetAction*>(action);
  QWidget* widget = widgetAction ? widgetAction->defaultWidget() : nullptr;
  if (!widget) return;
  // Qt leaves the widget of a row hidden after the menu was shown where it
  // was drawn, under the rows that now take its place.
  widget->setVisible(!row.hidden);
  auto* label = widget->findChild<QLabel*>("text");
  if (!label) label = qobject_cast<QLabel*>(widget);
  if (label) label->setText(text(row.title));
  if (auto* dot = widget->findChild<QLabel*>("dot"))
    dot->setStyleSheet(QString("background: %1; border-radius: 7px;").arg(dotColour(row.indicator)));
}

// A tray host that draws the menu itself shows each row as one plain line: a
// long note there is a row per line, its own row holding the first and rows
// after it the rest. Where Qt draws the menu, those rows are empty widgets
// that take no room, and the note's label wraps by itself.
void QtStatusItem::showNoteLines(const MenuRow& row, QAction& action) {
  const QStringList lines = noteLines(text(row.title));
  action.setText(lines.value(0));
  auto* menu = qobject_cast<QMenu*>(action.parent());
  auto& rest = noteLines_[row.id];
  const size_t wanted = lines.empty() ? 0 : static_cast<size_t>(lines.size()) - 1;
  for (; rest.size() > wanted; rest.pop_back()) delete rest.back();
  while (menu && rest.size() < wanted) {
    const auto actions = menu->actions();
    const qsizetype last = actions.indexOf(rest.empty() ? &action : rest.back());
    auto* line = new QWidgetAction(menu);
    auto* nothing = new QWidget(menu);
    nothing->setFixedSize(0, 0);
    line->setDefaultWidget(nothing);
    line->setEnabled(false);
    line->setProperty(rowProperty, text(row.id));
    menu->insertAction(last + 1 < actions.size() ? actions[last + 1] : nullptr, line);
    rest.push_back(line);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    rest[i]->setText(lines.value(static_cast<qsizetype>(i) + 1));
    rest[i]->setVisible(!row.hidden);
  }
}

namespace {

std::vector<std::string> childIDs(const MenuRow& row) {
  std::vector<std::string> ids;
  for (const auto& child : row.children) ids.push_back(child.id);
  return ids;
}

}  // namespace

void QtStatusItem::forget(const MenuRow& row) {
  for (const auto& child : row.children) forget(child);
  actions_.erase(row.id);
  shown_.erase(row.id);
  noteLines_.erase(row.id);
}

void QtStatusItem::updateRow(const MenuRow& row) {
  // A submenu whose rows came or went (the profiles) is filled again.
  auto shown = shown_.find(row.id);
  auto action = actions_.find(row.id);
  if (row.kind == MenuRowKind::submenu && shown != shown_.end() && action != actions_.end() &&
      action->second->menu() && childIDs(shown->second) != childIDs(row)) {
    QMenu* submenu = action->second->menu();
    for (const auto& child : shown->second.children) forget(child);
    submenu->clear();
    for (const auto& child : row.children) addRow(*submenu, child);
  }
  applyRow(row);
  for (const auto& child : row.children) updateRow(child);
}

Subscription QtStatusItem::observe(StatusItemEvents events) {
  *slot_ = std::make_shared<StatusItemEvents>(std::move(events));
  std::weak_ptr<std::shared_ptr<StatusItemEvents>> weak = slot_;
  return Subscription([weak] {
    if (auto slot = weak.lock()) slot->reset();
  });
}

void QtAlerts::show(const AlertRequest& request, std::function<void(size_t button)> answer) {
  auto* box = new QMessageBox(QMessageBox::Information, "Vantrel Kesto", text(request.message));
  box->setInformativeText(text(request.informativeText));
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setAttribute(Qt::WA_DeleteOnClose);
  std::vector<QAbstractButton*> buttons;
  for (size_t i = 0; i < request.buttons.size(); ++i)
    buttons.push_back(box->addButton(text(request.buttons[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  // Escape and the close box press the button that changes nothing.
  if (request.cancelButton < buttons.size()) box->setEscapeButton(buttons[request.cancelButton]);
  auto answered = std::make_shared<bool>(false);
  const size_t dismissed = request.cancelButton;
  QObject::connect(box, &QMessageBox::finished, [box, buttons, answer, answered, dismissed](int) {
    if (std::exchange(*answered, true)) return;
    size_t pressed = dismissed;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (box->clickedButton() == buttons[i]) pressed = i;
    if (answer) answer(pressed);
  });
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace vk::linux_backend
