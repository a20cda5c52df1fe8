#pragma once
// The animation control: opens a clip from a path and plays it, looping until
// stopped. A missing or unreadable clip leaves it empty.

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <vector>

namespace kx {

class AnimationControl : public QWidget {
    Q_OBJECT
public:
    explicit AnimationControl(QWidget* parent = nullptr);
    // Opens the clip at a suite path and shows its first frame; false when it
    // cannot, and the control is then empty (and stopped).
    bool open(const QString& suitePath);
    // Plays from the current frame at the clip's rate, looping until stop() or the
    // control's end. Nothing happens while the control is empty.
    void play();
    // Stops on the frame now shown.
    void stop();
    bool isPlaying() const;
    int frameCount() const;
    int currentFrame() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void advance();
    void clear();

    std::vector<QImage> frames_;
    int current_ = 0;
    QTimer timer_;
};

}  // namespace kx
