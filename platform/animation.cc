/*
 * Decodes a whole clip up front into one QImage per frame, then lets a timer step an index through
 * them. Each step only changes the index and asks for a repaint, and paintEvent draws that frame
 * centred at its own size. Opening starts by clearing, so a failed open leaves no frames and a
 * stopped timer.
 */
#include "platform/animation.h"

#include <QPainter>
#include <algorithm>
#include <cstring>

#include "platform/avi.h"
#include "platform/paths.h"

namespace kx {

AnimationControl::AnimationControl(QWidget* parent) : QWidget(parent) {
    connect(&timer_, &QTimer::timeout, this, &AnimationControl::advance);
}

bool AnimationControl::open(const QString& suitePath) {
    clear();
    const std::string local = localPath(suitePath);
    const std::optional<AviClip> clip = local.empty() ? std::nullopt : readAvi(local);
    if (!clip) return false;
    for (const auto& pixels : clip->frames) {
        QImage image(clip->width, clip->height, QImage::Format_ARGB32);
        for (int y = 0; y < clip->height; ++y)
            std::memcpy(image.scanLine(y), pixels.data() + std::size_t(y) * clip->width,
                        std::size_t(clip->width) * 4);
        frames_.push_back(std::move(image));
    }
    // The timer counts whole milliseconds, so 66666 microseconds become 66.
    timer_.setInterval(std::max(1, clip->microsecondsPerFrame / 1000));
    update();
    return true;
}

void AnimationControl::play() {
    if (!frames_.empty()) timer_.start();
}

void AnimationControl::stop() { timer_.stop(); }

bool AnimationControl::isPlaying() const { return timer_.isActive(); }

int AnimationControl::frameCount() const { return static_cast<int>(frames_.size()); }

int AnimationControl::currentFrame() const { return current_; }

void AnimationControl::advance() {
    // The remainder needs at least one frame: play() starts the timer only when there are frames,
    // and clear() stops it before dropping them.
    current_ = (current_ + 1) % frameCount();
    update();
}

void AnimationControl::clear() {
    timer_.stop();
    frames_.clear();
    current_ = 0;
    update();
}

void AnimationControl::paintEvent(QPaintEvent*) {
    if (frames_.empty()) return;
    const QImage& frame = frames_[current_];
    QPainter painter(this);
    painter.drawImage((width() - frame.width()) / 2, (height() - frame.height()) / 2, frame);
}

}  // namespace kx
