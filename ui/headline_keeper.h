#pragma once
// Keeps the last read's headline in view: a line of its own below the status line, shown
// whenever the status line says something else (the quota answer that follows a read, a review
// step), hidden while the status line itself still shows the headline, so it is never there
// twice.
#include <QObject>
#include <QString>

class QLabel;

namespace tavilo {

class HeadlineKeeper : public QObject {
  public:
    // line: the headline's own line (plain text), a sibling of the status line.
    HeadlineKeeper(QLabel* status, QLabel* line);

    // The headline just written to the status line; its own line says "読み取り結果: {headline}".
    void set_headline(const QString& headline);
    // Shows the headline's line exactly when the status line says something else.
    void sync();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLabel* status_;
    QLabel* line_;
    QString headline_;
    bool sync_queued_ = false;
};

}  // namespace tavilo
