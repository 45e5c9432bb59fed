#ifndef QUARN_UI_GLOWLIST_H
#define QUARN_UI_GLOWLIST_H

#include <QListWidget>

// An icon-mode list whose items show a glow icon while the mouse is over
// them. Each item keeps its normal icon under Qt::UserRole and its glow icon
// under Qt::UserRole + 1; at most one item glows, the one last entered.
class GlowList : public QListWidget {
    Q_OBJECT
public:
    GlowList(QWidget* parent, int textAlignment);

    QListWidgetItem* addGlowItem(QString const& text, QIcon const& icon, QIcon const& glowIcon,
                                 QString const& statusTip);
    QListWidgetItem* createGlowItem(QString const& text, QIcon const& icon, QIcon const& glowIcon,
                                    QString const& statusTip);
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void mouseLeaveGlowList();

public Q_SLOTS:
    void listItemEntered(QListWidgetItem* pItem);

protected:
    void leaveEvent(QEvent* event) override;

private:
    void fillItem(QListWidgetItem* item, QIcon const& icon, QIcon const& glowIcon, QString const& statusTip) const;
    void restoreIcons();

    int miTextAlignment;
};

#endif
