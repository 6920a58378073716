#include "Others/PeerTextLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QStringList>
#include <QTextLayout>

#include "Global/PeerText.h"

namespace kelvra {

namespace {

struct Fitted {
    QString text;
    bool shortened = false;
};

Fitted line(const QFontMetrics& metrics, const QString& text, int width) {
    const QString shown = peertext::shown(text);
    const QString fitted = metrics.elidedText(shown, Qt::ElideRight, std::max(width, 1));
    return {fitted, fitted != shown || shown.size() < text.size()};
}

Fitted fileName(const QFontMetrics& metrics, const QString& name, int width) {
    width = std::max(width, 1);
    // The extension: from the last dot on, when it is short and the name has a stem before it.
    // It is taken apart first, so that the bound on a shown text never cuts it off.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0 && name.size() - dot <= 16;
    QString stem = peertext::shown(hasExtension ? name.left(dot) : name);
    // A stem cut at the bound is cut in its middle below: one "…" says it.
    if (hasExtension && stem.size() < dot && stem.endsWith(peertext::kEllipsis)) stem.chop(1);
    const QString extension = hasExtension ? peertext::shown(name.mid(dot)) : QString();
    const QString shown = stem + extension;
    const bool cut = stem.size() + extension.size() < name.size();
    if (metrics.horizontalAdvance(shown) <= width) return {shown, cut};
    const int room = width - metrics.horizontalAdvance(extension);
    if (hasExtension && room > metrics.horizontalAdvance(QString(peertext::kEllipsis)) * 3) {
        const QString fitted = metrics.elidedText(stem, Qt::ElideMiddle, room);
        if (!fitted.isEmpty()) return {fitted + extension, true};
    }
    return {metrics.elidedText(shown, Qt::ElideMiddle, width), true};
}

struct FittedLines {
    QStringList lines;
    bool shortened = false;
};

FittedLines paragraph(const QFont& font, const QString& text, int width, int maxLines) {
    const QString shown = peertext::shown(text);
    width = std::max(width, 1);
    maxLines = std::max(maxLines, 1);
    FittedLines out;
    out.shortened = shown.size() < text.size();
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine l = layout.createLine();
        if (!l.isValid()) break;
        l.setLineWidth(width);
        if (out.lines.size() == maxLines - 1) {
            // The last line allowed holds the rest, cut at its end when it does not fit.
            const QString rest = shown.mid(l.textStart()).trimmed();
            const QString last = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            out.shortened = out.shortened || last != rest;
            out.lines << last;
            break;
        }
        QString part = shown.mid(l.textStart(), l.textLength());
        while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
        out.lines << part;
    }
    layout.endLayout();
    return out;
}

// Kept as a child of its label: the whole text and how it is fitted, fitted again whenever the
// label's room or font changes.
class PeerTextFitter : public QObject {
public:
    explicit PeerTextFitter(QLabel* label) : QObject(label), label_(label) {
        setObjectName(QStringLiteral("kelvra_peerTextFitter"));
        label->installEventFilter(this);
        watchParent();
    }

    static PeerTextFitter* of(const QLabel* label) {
        return label ? label->findChild<PeerTextFitter*>(QStringLiteral("kelvra_peerTextFitter"),
                                                         Qt::FindDirectChildrenOnly)
                     : nullptr;
    }

    QString whole;
    PeerTextFit fit = PeerTextFit::Line;
    int maxLines = 6;
    std::function<QString(int, bool*)> render;  // set for rich text

    void refit() {
        const int own = std::max(label_->contentsRect().width() - 2 * label_->margin(), 1);
        Fitted fitted;
        if (render) {
            fitted.text = render(own, &fitted.shortened);
        } else if (fit == PeerTextFit::Paragraph) {
            fitted = fitFor(own);  // a wrapping label takes the width its layout gives it
        } else {
            // A one-line label that a layout sizes by its text (between spacers, say) is first
            // offered the text that fits its parent; only when the layout then gives it less
            // does the text shrink to the room it has.
            QWidget* parent = label_->parentWidget();
            const int most = parent ? std::max(parent->contentsRect().width(), own) : own;
            fitted = fitFor(most);
            if (widthOf(fitted.text) > own) {
                if (inLayout() && offeredFor_ != most) {
                    offeredFor_ = most;
                    QMetaObject::invokeMethod(this, &PeerTextFitter::fitOwnRoom,
                                              Qt::QueuedConnection);
                } else {
                    fitted = fitFor(own);
                }
            }
        }
        show(fitted);
    }

    // A new text is offered whole again.
    void forgetOffer() { offeredFor_ = -1; }

    // After the layout had its say: the text fits the room the label got.
    void fitOwnRoom() {
        const int own = std::max(label_->contentsRect().width() - 2 * label_->margin(), 1);
        if (!render && widthOf(label_->text()) > own) show(fitFor(own));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Resize:
            if (watched == watchedParent_) offeredFor_ = -1;
            if (watched == label_ || watched == watchedParent_) refit();
            break;
        case QEvent::FontChange:
        case QEvent::StyleChange:
            if (watched == label_) refit();
            break;
        case QEvent::ParentChange:
            if (watched == label_) watchParent();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void show(const Fitted& fitted) {
        if (label_->text() != fitted.text) label_->setText(fitted.text);
        const QString tip = fitted.shortened ? peertext::toolTip(whole) : QString();
        if (label_->toolTip() != tip) label_->setToolTip(tip);
    }

    static bool holds(const QLayout* layout, const QWidget* widget) {
        if (!layout) return false;
        if (layout->indexOf(widget) >= 0) return true;
        for (int i = 0; i < layout->count(); ++i)
            if (holds(layout->itemAt(i)->layout(), widget)) return true;
        return false;
    }
    bool inLayout() const {
        const QWidget* parent = label_->parentWidget();
        return parent && holds(parent->layout(), label_);
    }

    void watchParent() {
        if (watchedParent_) watchedParent_->removeEventFilter(this);
        watchedParent_ = label_->parentWidget();
        if (watchedParent_) watchedParent_->installEventFilter(this);
    }

    Fitted fitFor(int width) const {
        if (fit == PeerTextFit::Line) return line(label_->fontMetrics(), whole, width);
        if (fit == PeerTextFit::FileName) return fileName(label_->fontMetrics(), whole, width);
        const FittedLines lines = paragraph(label_->font(), whole, width, maxLines);
        return {lines.lines.join(QLatin1Char('\n')), lines.shortened};
    }

    int widthOf(const QString& text) const {
        int widest = 0;
        for (const QString& l : text.split(QLatin1Char('\n')))
            widest = std::max(widest, label_->fontMetrics().horizontalAdvance(l));
        return widest;
    }

    QLabel* label_;
    QPointer<QWidget> watchedParent_;
    int offeredFor_ = -1;  // the parent's width the whole line was last offered at
};

PeerTextFitter* fitterFor(QLabel* label) {
    PeerTextFitter* fitter = PeerTextFitter::of(label);
    if (!fitter) fitter = new PeerTextFitter(label);
    return fitter;
}

}  // namespace

void showPeerText(QLabel* label, const QString& text, PeerTextFit fit, int maxLines) {
    if (!label) return;
    label->setTextFormat(Qt::PlainText);
    // A wrapping label of a window not shown yet gets its width from the window's layout now,
    // so that the window does not first grow for a text wrapped at a default width.
    if (fit == PeerTextFit::Paragraph && !label->isVisible())
        if (QLayout* layout = label->window()->layout()) layout->activate();
    // The label's room decides how much of the text shows, never the other way round: a one-line
    // label does not hold its layout at the width of its last fitted text.
    if (fit != PeerTextFit::Paragraph && label->minimumWidth() == 0) label->setMinimumWidth(1);
    PeerTextFitter* fitter = fitterFor(label);
    fitter->whole = text;
    fitter->fit = fit;
    fitter->maxLines = maxLines;
    fitter->render = nullptr;
    fitter->forgetOffer();
    fitter->refit();
}

void showPeerRichText(QLabel* label, const QString& whole,
                      std::function<QString(int width, bool* shortened)> render) {
    if (!label || !render) return;
    label->setTextFormat(Qt::RichText);
    PeerTextFitter* fitter = fitterFor(label);
    fitter->whole = whole;
    fitter->render = std::move(render);
    fitter->refit();
}

QString peerText(const QLabel* label) {
    const PeerTextFitter* fitter = PeerTextFitter::of(label);
    return fitter ? fitter->whole : QString();
}

QString fitPeerLine(const QFontMetrics& metrics, const QString& text, int width) {
    return line(metrics, text, width).text;
}

QString fitPeerFileName(const QFontMetrics& metrics, const QString& name, int width) {
    return fileName(metrics, name, width).text;
}

QStringList fitPeerParagraph(const QFont& font, const QString& text, int width, int maxLines) {
    return paragraph(font, text, width, maxLines).lines;
}

}  // namespace kelvra
