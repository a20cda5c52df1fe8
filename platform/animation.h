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
    // Opens the clip at a suite path; false (control left empty) when it cannot.
    bool open(const QString& suitePath);
    void play();
    void stop();
    int frameCount() const;
    int currentFrame() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<QImage> frames_;
    int current_ = 0;
    QTimer timer_;
};

}  // namespace kx
