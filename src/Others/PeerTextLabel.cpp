#include "Others/PeerTextLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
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
        const int width = std::max(label_->contentsRect().width() - 2 * label_->margin(), 1);
        Fitted fitted;
        if (render) {
            fitted.text = render(width, &fitted.shortened);
        } else if (fit == PeerTextFit::Line) {
            fitted = line(label_->fontMetrics(), whole, width);
        } else if (fit == PeerTextFit::FileName) {
            fitted = fileName(label_->fontMetrics(), whole, width);
        } else if (fit == PeerTextFit::Paragraph) {
            const FittedLines lines = paragraph(label_->font(), whole, width, maxLines);
            fitted = {lines.lines.join(QLatin1Char('\n')), lines.shortened};
        } else {
            const QString shown = peertext::shown(whole);
            fitted = {shown, shown.size() < whole.size()};
        }
        if (label_->text() != fitted.text) label_->setText(fitted.text);
        const QString tip = fitted.shortened ? peertext::toolTip(whole) : QString();
        if (label_->toolTip() != tip) label_->setToolTip(tip);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_ && fit != PeerTextFit::Short) {
            switch (event->type()) {
            case QEvent::Resize:
            case QEvent::FontChange:
            case QEvent::StyleChange:
                refit();
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QLabel* label_;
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
    if ((fit == PeerTextFit::Line || fit == PeerTextFit::FileName) && label->minimumWidth() == 0)
        label->setMinimumWidth(1);
    PeerTextFitter* fitter = fitterFor(label);
    fitter->whole = text;
    fitter->fit = fit;
    fitter->maxLines = maxLines;
    fitter->render = nullptr;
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
