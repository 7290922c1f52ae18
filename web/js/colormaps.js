// Colour maps: each is a list of evenly spaced anchor colours, interpolated
// linearly into a 256-entry table.

const ANCHORS = {
  gray: [[0, 0, 0], [255, 255, 255]],
  inverted: [[255, 255, 255], [0, 0, 0]],
  hot: [[0, 0, 0], [160, 0, 0], [255, 80, 0], [255, 200, 0], [255, 255, 255]],
  viridis: [[68, 1, 84], [72, 40, 120], [62, 74, 137], [49, 104, 142], [38, 130, 142],
            [31, 158, 137], [53, 183, 121], [109, 205, 89], [180, 222, 44], [253, 231, 37]],
  inferno: [[0, 0, 4], [31, 12, 72], [85, 15, 109], [136, 34, 106], [186, 54, 85],
            [227, 89, 51], [249, 140, 10], [249, 201, 50], [252, 255, 164]],
  jet: [[0, 0, 128], [0, 0, 255], [0, 128, 255], [0, 255, 255], [128, 255, 128],
        [255, 255, 0], [255, 128, 0], [255, 0, 0], [128, 0, 0]],
};

export const COLORMAP_NAMES = Object.keys(ANCHORS);

const cache = new Map();

// 256 x RGB as a Uint8Array of 768 bytes.
export function colormap(name) {
  const key = ANCHORS[name] ? name : 'gray';
  let lut = cache.get(key);
  if (lut) return lut;
  const a = ANCHORS[key];
  lut = new Uint8Array(256 * 3);
  for (let i = 0; i < 256; i++) {
    const pos = (i / 255) * (a.length - 1);
    const k = Math.min(Math.floor(pos), a.length - 2);
    const f = pos - k;
    for (let c = 0; c < 3; c++) lut[i * 3 + c] = Math.round(a[k][c] + (a[k + 1][c] - a[k][c]) * f);
  }
  cache.set(key, lut);
  return lut;
}
