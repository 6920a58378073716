#pragma once
// The display of the receiver's screen: each decoded picture is drawn stretched over the whole
// view (the aspect ratio is not kept), and the view repaints only when a new picture arrives (or
// when the system asks, for a resize or an uncovered area). The picture's pixels are drawn as they
// are, without a copy; the view keeps the last picture until the next one or clear().
//
// Main thread only.
#include <QWidget>

#include <memory>

namespace kelvra {

class BgraPicture;

class PreviewVideoView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewVideoView(QWidget* parent = nullptr);
    ~PreviewVideoView() override;

    void setPicture(std::shared_ptr<const BgraPicture> picture);
    void clear();
    const std::shared_ptr<const BgraPicture>& picture() const { return picture_; }

signals:
    // A picture was painted; `sequence` is the picture's number in the stream.
    void picturePainted(quint64 sequence);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<const BgraPicture> picture_;
};

}  // namespace kelvra
