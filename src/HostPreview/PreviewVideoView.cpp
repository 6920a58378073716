#include "HostPreview/PreviewVideoView.h"

#include <QImage>
#include <QPainter>

#include "Platform/H264Decompressor.h"

namespace kelvra {

PreviewVideoView::PreviewVideoView(QWidget* parent) : QWidget(parent) {
    // Every pixel is painted on each paint: no background fill first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

PreviewVideoView::~PreviewVideoView() = default;

void PreviewVideoView::setPicture(std::shared_ptr<const BgraPicture> picture) {
    picture_ = std::move(picture);
    update();
}

void PreviewVideoView::clear() {
    picture_.reset();
    update();
}

void PreviewVideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!picture_) {
        painter.fillRect(rect(), palette().window());
        return;
    }
    // BGRA bytes with alpha 255 are QImage's RGB32 in memory on a little-endian machine.
    const QImage image(picture_->data(), picture_->width, picture_->height, picture_->stride,
                       QImage::Format_RGB32);
    painter.drawImage(rect(), image);
    emit picturePainted(picture_->sequence);
}

}  // namespace kelvra
