#!/usr/bin/env bash
# Regenerates the application icons from keldora.svg (our own drawing). The outputs are committed,
# so building needs none of these tools; run this after changing the drawing.
# Needs: gdk-pixbuf-thumbnailer (with the SVG loader from librsvg2-common), ImageMagick, python3.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 16 24 32 48 64 128 256 512 1024; do
  gdk-pixbuf-thumbnailer -s "$size" keldora.svg "$work/$size.png"
done
cp "$work/32.png" keldora-32.png
cp "$work/128.png" keldora-128.png
cp "$work/256.png" keldora-128@2x.png
convert "$work"/{16,24,32,48,64,256}.png keldora.ico

# ICNS: a header and one PNG-compressed entry per size.
python3 - "$work" keldora.icns <<'PY'
import struct, sys
work, out = sys.argv[1], sys.argv[2]
entries = [("ic11", 32), ("ic12", 64), ("ic07", 128), ("ic13", 256), ("ic08", 256),
           ("ic14", 512), ("ic09", 512), ("ic10", 1024)]
body = b""
for kind, size in entries:
    data = open(f"{work}/{size}.png", "rb").read()
    body += kind.encode() + struct.pack(">I", len(data) + 8) + data
open(out, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
echo "icons written to $(pwd)"
