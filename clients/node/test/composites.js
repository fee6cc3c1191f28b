// Pictures of known alpha for the cut-out tests: a subject drawn on its own
// (its alpha is the truth) laid over a background of its own.
import sharp from "sharp";

const svg = (w, h, body) =>
  Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}">${body}</svg>`);

// A person: head, hair, jumper, arms, trousers and shoes, shaded.
const figure = (w, h) => {
  const s = h / 1000;
  const cx = w / 2;
  return `<defs>
    <linearGradient id="jumper" x1="0" x2="1"><stop offset="0" stop-color="#1d5fa8"/><stop offset="1" stop-color="#0d3566"/></linearGradient>
    <radialGradient id="skin" cx="0.4" cy="0.35" r="0.7"><stop offset="0" stop-color="#f3c9a5"/><stop offset="1" stop-color="#c48a62"/></radialGradient>
  </defs>
  <g transform="translate(${cx} ${h * 0.08}) scale(${s})">
    <ellipse cx="0" cy="110" rx="82" ry="100" fill="url(#skin)"/>
    <path d="M-86 95 Q-90 0 0 -2 Q90 0 86 95 Q60 40 0 38 Q-60 40 -86 95 Z" fill="#3b2416"/>
    <rect x="-30" y="200" width="60" height="50" fill="#d9a37c"/>
    <path d="M-150 250 Q0 215 150 250 L170 560 L-170 560 Z" fill="url(#jumper)"/>
    <path d="M-150 255 Q-215 300 -225 540 L-175 548 Q-170 380 -130 330 Z" fill="#174f8f"/>
    <path d="M150 255 Q215 300 225 540 L175 548 Q170 380 130 330 Z" fill="#0f3c70"/>
    <circle cx="-200" cy="570" r="34" fill="url(#skin)"/>
    <circle cx="200" cy="570" r="34" fill="url(#skin)"/>
    <path d="M-150 555 L150 555 L135 860 L20 860 L0 640 L-20 860 L-135 860 Z" fill="#2e2e34"/>
    <path d="M-140 850 L-10 850 L-5 895 L-175 895 Q-180 860 -140 850 Z" fill="#efefef"/>
    <path d="M140 850 L10 850 L5 895 L175 895 Q180 860 140 850 Z" fill="#e6e6e6"/>
  </g>`;
};

// A product box: shaded faces, a label and a logo.
const card = (w, h) => {
  const x = w * 0.28;
  const y = h * 0.2;
  const cw = w * 0.44;
  const ch = h * 0.6;
  return `<defs>
    <linearGradient id="face" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ff8a3d"/><stop offset="1" stop-color="#b8400c"/></linearGradient>
    <linearGradient id="side" x1="0" x2="1"><stop offset="0" stop-color="#8a2e06"/><stop offset="1" stop-color="#5c1f04"/></linearGradient>
  </defs>
  <path d="M${x + cw} ${y} l${cw * 0.18} ${-ch * 0.08} v${ch} l${-cw * 0.18} ${ch * 0.08} Z" fill="url(#side)"/>
  <path d="M${x} ${y} l${cw * 0.18} ${-ch * 0.08} h${cw} l${-cw * 0.18} ${ch * 0.08} Z" fill="#ffb27a"/>
  <rect x="${x}" y="${y}" width="${cw}" height="${ch}" fill="url(#face)"/>
  <rect x="${x + cw * 0.1}" y="${y + ch * 0.55}" width="${cw * 0.8}" height="${ch * 0.3}" rx="${cw * 0.04}" fill="#fff6e8"/>
  <circle cx="${x + cw / 2}" cy="${y + ch * 0.28}" r="${cw * 0.2}" fill="#fff6e8"/>
  <circle cx="${x + cw / 2}" cy="${y + ch * 0.28}" r="${cw * 0.12}" fill="#d2500f"/>
  <text x="${x + cw / 2}" y="${y + ch * 0.74}" font-family="DejaVu Sans" font-weight="bold" font-size="${ch * 0.09}" text-anchor="middle" fill="#5c1f04">CRUNCH</text>`;
};

// A five-pointed star with a bevel.
const star = (w, h) => {
  const cx = w / 2;
  const cy = h / 2 + h * 0.03;
  const r = Math.min(w, h) * 0.4;
  const pts = [];
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 === 0 ? r : r * 0.45;
    pts.push(`${(cx + rr * Math.cos(a)).toFixed(2)},${(cy + rr * Math.sin(a)).toFixed(2)}`);
  }
  return `<defs><radialGradient id="gold" cx="0.4" cy="0.35" r="0.7"><stop offset="0" stop-color="#fff27a"/><stop offset="0.6" stop-color="#f5b800"/><stop offset="1" stop-color="#a86b00"/></radialGradient></defs>
    <polygon points="${pts.join(" ")}" fill="url(#gold)" stroke="#8a5200" stroke-width="${r * 0.03}" stroke-linejoin="round"/>`;
};

// A bottle with a cap, a label and a highlight.
const bottle = (w, h) => {
  const cx = w / 2;
  const s = h / 1000;
  return `<defs><linearGradient id="glass" x1="0" x2="1"><stop offset="0" stop-color="#0c5a2c"/><stop offset="0.35" stop-color="#2fa35c"/><stop offset="1" stop-color="#063a1b"/></linearGradient></defs>
    <g transform="translate(${cx} ${h * 0.06}) scale(${s})">
    <rect x="-42" y="0" width="84" height="70" rx="10" fill="#c0392b"/>
    <path d="M-36 70 L36 70 L40 240 Q150 300 150 420 L150 860 Q150 900 110 900 L-110 900 Q-150 900 -150 860 L-150 420 Q-150 300 -40 240 Z" fill="url(#glass)"/>
    <rect x="-150" y="500" width="300" height="220" fill="#f4ecd8"/>
    <text x="0" y="630" font-family="DejaVu Serif" font-size="70" text-anchor="middle" fill="#5a1a12">Olio</text>
    <rect x="-110" y="300" width="26" height="520" rx="13" fill="#ffffff" fill-opacity="0.35"/>
    </g>`;
};

// A shaded ball.
const ball = (w, h) => {
  const r = Math.min(w, h) * 0.3;
  return `<defs><radialGradient id="b" cx="0.35" cy="0.3" r="0.75"><stop offset="0" stop-color="#9fd8ff"/><stop offset="0.5" stop-color="#1f77d0"/><stop offset="1" stop-color="#0a2a55"/></radialGradient></defs>
    <circle cx="${w / 2}" cy="${h / 2}" r="${r}" fill="url(#b)"/>`;
};

// Backgrounds: patterns and gradients that are clearly not the subject.
const backgrounds = {
  checks: (w, h) => `<defs><pattern id="p" width="80" height="80" patternUnits="userSpaceOnUse">
      <rect width="80" height="80" fill="#d8d2c4"/><rect width="40" height="40" fill="#bdb5a3"/><rect x="40" y="40" width="40" height="40" fill="#bdb5a3"/></pattern></defs>
    <rect width="${w}" height="${h}" fill="url(#p)"/>`,
  dots: (w, h) => `<defs><pattern id="p" width="48" height="48" patternUnits="userSpaceOnUse">
      <rect width="48" height="48" fill="#e9eef2"/><circle cx="24" cy="24" r="7" fill="#b9c6d2"/></pattern></defs>
    <rect width="${w}" height="${h}" fill="url(#p)"/>`,
  wallpaper: (w, h) => `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3a1c71"/><stop offset="0.5" stop-color="#6f3a8e"/><stop offset="1" stop-color="#2b5876"/></linearGradient>
      <pattern id="s" width="60" height="60" patternUnits="userSpaceOnUse" patternTransform="rotate(30)"><rect width="30" height="60" fill="#ffffff" fill-opacity="0.06"/></pattern></defs>
    <rect width="${w}" height="${h}" fill="url(#g)"/><rect width="${w}" height="${h}" fill="url(#s)"/>`,
  stripes: (w, h) => `<defs><pattern id="p" width="36" height="36" patternUnits="userSpaceOnUse">
      <rect width="36" height="36" fill="#efe6da"/><rect width="36" height="12" fill="#d9c9b4"/></pattern></defs>
    <rect width="${w}" height="${h}" fill="url(#p)"/>`,
  floor: (w, h) => `<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f2f2ee"/><stop offset="1" stop-color="#a9a79f"/></linearGradient>
      <pattern id="p" width="120" height="120" patternUnits="userSpaceOnUse"><rect width="120" height="120" fill="none" stroke="#8d8a80" stroke-width="3"/></pattern></defs>
    <rect width="${w}" height="${h}" fill="url(#g)"/><rect width="${w}" height="${h}" fill="url(#p)"/>`,
};

const subjects = { figure, card, star, bottle, ball };

/** The composites: name, subject, background and size. */
export const composites = [
  { name: "figure on checks", subject: "figure", background: "checks", width: 1200, height: 1600 },
  { name: "card on dots", subject: "card", background: "dots", width: 1500, height: 1000 },
  { name: "star on wallpaper", subject: "star", background: "wallpaper", width: 900, height: 900 },
  { name: "bottle on stripes", subject: "bottle", background: "stripes", width: 800, height: 1100 },
  { name: "ball on floor", subject: "ball", background: "floor", width: 1280, height: 720 },
];

/** One composite as PNG bytes, with its true alpha (one byte a pixel). */
export async function make({ subject, background, width, height }) {
  const fg = await sharp(svg(width, height, subjects[subject](width, height))).ensureAlpha().raw().toBuffer();
  const alpha = Buffer.alloc(width * height);
  for (let i = 0; i < alpha.length; i++) alpha[i] = fg[i * 4 + 3];
  const png = await sharp(svg(width, height, backgrounds[background](width, height)))
    .composite([{ input: fg, raw: { width, height, channels: 4 } }])
    .removeAlpha()
    .png()
    .toBuffer();
  return { png, alpha };
}

/** Intersection over union of two masks, each pixel in when its byte is 128 or more. */
export function iou(a, b) {
  let both = 0;
  let either = 0;
  for (let i = 0; i < a.length; i++) {
    const x = a[i] >= 128;
    const y = b[i] >= 128;
    if (x && y) both++;
    if (x || y) either++;
  }
  return either === 0 ? 1 : both / either;
}
