#!/usr/bin/python3
"""A second, independent drawing of the unread badges, for the badge tests.

usage: badge_oracle.py tray|dock WIDTH HEIGHT COUNT BASE OUT

Reads the base image as straight RGBA bytes (rows from the top) from the file BASE and
writes the badged image the same way to OUT. Written from the drawing rules alone, in plain
Python floating point, so that a slip in either drawing shows as a byte difference.
"""
import math
import sys

LARGE = {
    '+': [0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00],
    '0': [0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E],
    '1': [0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x1F],
    '2': [0x0E, 0x11, 0x01, 0x06, 0x08, 0x10, 0x1F],
    '3': [0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E],
    '4': [0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02],
    '5': [0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E],
    '6': [0x0E, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E],
    '7': [0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08],
    '8': [0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E],
    '9': [0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C],
}
SMALL = {
    '+': [0, 2, 7, 2, 0], '0': [7, 5, 5, 5, 7], '1': [2, 6, 2, 2, 7], '2': [7, 1, 7, 4, 7],
    '3': [7, 1, 7, 1, 7], '4': [5, 5, 7, 1, 1], '5': [7, 4, 7, 1, 7], '6': [7, 4, 7, 5, 7],
    '7': [7, 1, 2, 2, 2], '8': [7, 5, 7, 5, 7], '9': [7, 5, 7, 1, 7],
}


def rnd(v):
    """Halves away from zero."""
    return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


class Image:
    def __init__(self, w, h, data):
        self.w, self.h, self.px = w, h, bytearray(data)

    def blend(self, x, y, rgb, cov):
        if x < 0 or y < 0 or x >= self.w or y >= self.h or not cov > 0:
            return
        al = min(cov, 1.0)
        i = 4 * (x + y * self.w)
        a = self.px[i + 3] / 255.0
        out = al + a * (1.0 - al)
        if out <= 0.0001:
            self.px[i:i + 4] = b'\0\0\0\0'
            return
        for c in range(3):
            v = (self.px[i + c] * a * (1.0 - al) + rgb[c] * al) / out
            self.px[i + c] = min(255, int(math.trunc(v)))
        self.px[i + 3] = int(clamp(rnd(out * 255.0), 0, 255))


def label(count, wide):
    if not wide and count >= 10:
        return "9+"
    if count < 100:
        return str(count)
    return "99+"


def tray(img, count):
    W, H = img.w, img.h
    m = min(W, H)
    r = min(0.42 * m, max(6.0, 0.34 * m))
    w = min(3.0, max(1.0, 0.045 * m))
    ri = max(1.0, r - w)
    cx, cy = W - r - 0.5, H - r - 0.5
    text = label(count, m >= 48)
    for y in range(max(0, math.floor(cy - r - 1.5)), min(H - 1, math.ceil(cy + r + 1.5)) + 1):
        for x in range(max(0, math.floor(cx - r - 1.5)), min(W - 1, math.ceil(cx + r + 1.5)) + 1):
            dx, dy = x + 0.5 - cx, y + 0.5 - cy
            d = math.sqrt(dx * dx + dy * dy)
            if d <= r + 0.75:
                img.blend(x, y, (255, 255, 255), clamp(r + 0.5 - d, 0.0, 1.0))
                if d <= ri + 0.75:
                    img.blend(x, y, (220, 38, 38), clamp(ri + 0.5 - d, 0.0, 1.0))
    n = len(text)
    th, tw = max(1.4 * ri, 5.0), max(1.62 * ri, 4.0)
    if th >= 7 and n < 3 and tw >= 6 * n - 1:
        font, cols, rows, adv = LARGE, 5, 7, 6
    else:
        font, cols, rows, adv = SMALL, 3, 5, 4
    s = max(1, math.floor(min(tw / (adv * n - 1), th / rows)))
    x0 = rnd(cx - s * (adv * n - 1) / 2)
    y0 = rnd(cy - rows * s / 2)
    for k, ch in enumerate(text):
        for i in range(rows):
            for j in range(cols):
                if (font[ch][i] >> (cols - 1 - j)) & 1:
                    for py in range(s):
                        for px in range(s):
                            img.blend(x0 + adv * s * k + j * s + px, y0 + i * s + py,
                                      (255, 255, 255), 1.0)


def box(px, py, cx, cy, hx, hy, rc):
    qx = abs(px - cx) - hx + rc
    qy = abs(py - cy) - hy + rc
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - rc


def seg(p, a, b):
    du, dv = b[0] - a[0], b[1] - a[1]
    l2 = du * du + dv * dv
    if l2 <= 0.000001:
        return math.hypot(p[0] - a[0], p[1] - a[1])
    t = clamp(((p[0] - a[0]) * du + (p[1] - a[1]) * dv) / l2, 0.0, 1.0)
    return math.hypot(p[0] - (a[0] + t * du), p[1] - (a[1] + t * dv))


def arc(p, c, rx, ry, a0, a1):
    pts = []
    for i in range(15):
        th = (a0 + (a1 - a0) * i / 14) * math.pi / 180.0
        pts.append((c[0] + rx * math.cos(th), c[1] + ry * math.sin(th)))
    return min(seg(p, pts[i], pts[i + 1]) for i in range(14))


def g6(p):
    return min(arc(p, (0, 0.18), 0.27, 0.25, 0, 360), arc(p, (0.15, 0.02), 0.42, 0.45, 162, 275))


def glyph(ch, p):
    u, v = p
    if ch == '0':
        ax, ay = abs(u) - 0.01, abs(v) - 0.16
        return abs(math.hypot(max(ax, 0.0), max(ay, 0.0)) + min(max(ax, ay), 0.0) - 0.27)
    if ch == '1':
        return min(seg(p, (0.05, -0.43), (0.05, 0.43)), seg(p, (0.05, -0.43), (-0.20, -0.23)))
    if ch == '2':
        return min(arc(p, (0, -0.2), 0.27, 0.23, 200, 385), seg(p, (0.24, -0.1), (-0.28, 0.43)),
                   seg(p, (-0.28, 0.43), (0.29, 0.43)))
    if ch == '3':
        return min(arc(p, (-0.02, -0.22), 0.26, 0.21, 215, 455),
                   arc(p, (-0.02, 0.2), 0.28, 0.23, -95, 145))
    if ch == '4':
        return min(seg(p, (0.14, -0.43), (-0.31, 0.14)), seg(p, (-0.31, 0.14), (0.31, 0.14)),
                   seg(p, (0.14, -0.43), (0.14, 0.43)))
    if ch == '5':
        return min(seg(p, (0.24, -0.43), (-0.22, -0.43)), seg(p, (-0.22, -0.43), (-0.25, -0.04)),
                   arc(p, (-0.01, 0.17), 0.28, 0.26, -135, 145))
    if ch == '6':
        return g6(p)
    if ch == '7':
        return min(seg(p, (-0.28, -0.43), (0.28, -0.43)), seg(p, (0.28, -0.43), (-0.08, 0.43)))
    if ch == '8':
        return min(arc(p, (0, -0.22), 0.23, 0.21, 0, 360), arc(p, (0, 0.2), 0.27, 0.23, 0, 360))
    if ch == '9':
        return g6((-u, -v))
    if ch == '+':
        return min(seg(p, (-0.25, 0), (0.25, 0)), seg(p, (0, -0.25), (0, 0.25)))
    return math.inf


def dock(base, count):
    W, H = base.w, base.h
    if base.px[3] <= 200:
        img = Image(W, H, base.px)
    else:
        img = Image(W, H, bytes(len(base.px)))
        ix, iy = rnd(0.094 * W), rnd(0.094 * H)
        iw, ih = max(W - 2 * ix, 1), max(H - 2 * iy, 1)
        rc = min(0.224 * min(iw, ih), iw / 2, ih / 2)
        sp = max(0.028 * W, 2.0)
        scy = H / 2 + max(0.014 * H, 1.0)
        for y in range(H):
            for x in range(W):
                px, py = x + 0.5, y + 0.5
                d = box(px, py, W / 2, H / 2, iw / 2, ih / 2, rc)
                if d > -0.5:
                    ds = box(px, py, W / 2, scy, iw / 2, ih / 2, rc)
                    if ds < sp:
                        a = 0.28 * (1 - clamp(max(ds, 0.0) / sp, 0.0, 1.0)) ** 2
                        if a > 0.005:
                            img.blend(x, y, (0, 0, 0), a)
                c = clamp(0.5 - d, 0.0, 1.0)
                if c > 0:
                    u = clamp((px - ix) / iw, 0.0, 1.0) * (W - 1)
                    v = clamp((py - iy) / ih, 0.0, 1.0) * (H - 1)
                    x0 = min(math.floor(u), W - 1); x1 = min(x0 + 1, W - 1); fx = u - x0
                    y0 = min(math.floor(v), H - 1); y1 = min(y0 + 1, H - 1); fy = v - y0
                    P = lambda xx, yy, ch: base.px[4 * (xx + yy * W) + ch]
                    s = [(1 - fy) * ((1 - fx) * P(x0, y0, ch) + fx * P(x1, y0, ch)) +
                         fy * ((1 - fx) * P(x0, y1, ch) + fx * P(x1, y1, ch)) for ch in range(4)]
                    rgb = tuple(min(255, max(0, rnd(s[ch]))) for ch in range(3))
                    img.blend(x, y, rgb, c * (s[3] / 255.0))
    text = label(count, True)
    n = len(text)
    f = min(W, H)
    g = max(0.195 * f, 14.0)
    Q = g if n == 1 else (1.18 * g if n == 2 else 1.38 * g)
    e = max(0.025 * f, 2.0)
    cx, cy = W - Q - e, e + g
    so, ss = max(0.018 * f, 1.5), max(0.032 * f, 3.0)
    for y in range(max(0, math.floor(cy - g - ss - 2)), min(H - 1, math.ceil(cy + g + so + ss + 2)) + 1):
        py = y + 0.5
        t = clamp((py - (cy - g)) / (2 * g), 0.0, 1.0)
        fill = tuple(int(clamp(rnd(v), 0, 255)) for v in (245 - 27 * t, 67 - 31 * t, 55 - 25 * t))
        for x in range(max(0, math.floor(cx - Q - ss - 2)), min(W - 1, math.ceil(cx + Q + ss + 2)) + 1):
            px = x + 0.5
            ds = box(px, py, cx, cy + so, Q, g, g)
            if ds < ss:
                a = 0.34 * (1 - clamp(ds / ss, 0.0, 1.0)) ** 2
                if a > 0.005:
                    img.blend(x, y, (0, 0, 0), a)
            d = box(px, py, cx, cy, Q, g, g)
            if d <= 1:
                img.blend(x, y, fill, clamp(0.5 - d, 0.0, 1.0))
    o = g * (1.18 if n == 1 else (1.06 if n == 2 else 0.9))
    hw = max(0.088 * o, 1.2)
    gap = 0.08 * o
    adv = lambda ch: o * (0.5 if ch == '1' else (0.62 if ch == '+' else 0.68))
    left = cx - (sum(adv(ch) for ch in text) + gap * (n - 1)) / 2
    for ch in text:
        gx = left + adv(ch) / 2
        reach = 0.55 * o + 2 + hw
        for y in range(max(0, math.floor(cy - reach)), min(H - 1, math.ceil(cy + reach)) + 1):
            for x in range(max(0, math.floor(gx - reach)), min(W - 1, math.ceil(gx + reach)) + 1):
                k = glyph(ch, ((x + 0.5 - gx) / o, (y + 0.5 - cy) / o)) * o - hw
                if k <= 1:
                    img.blend(x, y, (255, 255, 255), clamp(0.5 - k, 0.0, 1.0))
        left += adv(ch) + gap
    return img


def main():
    kind, w, h, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    with open(sys.argv[5], "rb") as f:
        data = f.read()
    assert len(data) == w * h * 4
    img = Image(w, h, data)
    if kind == "tray":
        tray(img, count)
    else:
        img = dock(img, count)
    with open(sys.argv[6], "wb") as f:
        f.write(bytes(img.px))


if __name__ == "__main__":
    main()
