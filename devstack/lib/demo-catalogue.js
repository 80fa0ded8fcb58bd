// The demo catalogue of the hosted backend's tables that scripts/run serves: a few creators, tools of every
// category (one of them the installable hello-tanvo of demo.js), media, versions, and for the demo account a
// purchase, an own tool and a wishlist. The product pages' extra fields come from product-data.js.
import { withProductPages } from './product-data.js';

export const DEMO_USER_ID = '00000000-0000-4000-8000-00000000de00';

// Covers as inline SVG: the launcher's policy allows images from data: and https: only, and the devstack serves
// plain http.
function cover(from, to, label) {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${from}"/><stop offset="1" stop-color="${to}"/></linearGradient></defs>` +
    `<rect width="640" height="360" fill="url(#g)"/>` +
    `<text x="40" y="320" font-family="sans-serif" font-size="44" fill="#fff" fill-opacity="0.85">${label}</text></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}

const users = [
  { id: DEMO_USER_ID, username: 'demo', role: 'user', avatar_url: null, manufacturer_name: null, manufacturer_website: null, manufacturer_outside_eu: false, created_at: '2026-01-02T09:00:00.000Z' },
  { id: 'c0000000-0000-4000-8000-000000000001', username: 'mira', role: 'creator', avatar_url: null, manufacturer_name: 'Mira Hoffmann', manufacturer_website: 'https://mira.example', manufacturer_outside_eu: false, created_at: '2025-11-01T10:00:00.000Z' },
  { id: 'c0000000-0000-4000-8000-000000000002', username: 'kofi', role: 'creator', avatar_url: null, manufacturer_name: 'Kofi Mensah', manufacturer_website: null, manufacturer_outside_eu: true, created_at: '2025-12-01T10:00:00.000Z' },
  { id: 'c0000000-0000-4000-8000-000000000003', username: 'lena', role: 'creator', avatar_url: null, manufacturer_name: 'Lena Brandt', manufacturer_website: null, manufacturer_outside_eu: false, created_at: '2026-02-01T10:00:00.000Z' },
];
const [, mira, kofi, lena] = users.map((u) => u.id);

const base = {
  long_description: null,
  tags: [],
  sale_price_eur: null,
  sale_ends_at: null,
  sale_reference_price_eur: null,
  cover_meta: null,
  logo_url: null,
  age_rating_source: 'self',
  age_rating_reasons: [],
  age_rating_questionnaire: null,
  security_updates_until: '2028-12-31T00:00:00.000Z',
  safety_notes: null,
  page_blocks: null,
  system_requirements: null,
  status: 'approved',
  unlisted_at: null,
  boost_until: null,
};

const tools = [
  {
    ...base,
    id: 'hello-tanvo',
    creator_id: mira,
    title: 'Hello Tanvo',
    slug: 'hello-tanvo',
    description: 'A tiny tool that says hello and waits a moment. It really installs and runs.',
    long_description: 'Hello Tanvo prints a greeting and sleeps for a few seconds, so you can watch it run in the library.',
    categories: ['tool'],
    platforms: ['linux'],
    price_eur: 0,
    review_score: 4.6,
    purchase_count: 310,
    cover_url: cover('#1d4ed8', '#0f766e', 'Hello Tanvo'),
    cover_meta: { zoom: 1, focal: { x: 0.5, y: 0.5 } },
    age_rating: 0,
    version: '1.0.0',
    created_at: '2026-03-01T08:00:00.000Z',
  },
  { ...base, id: 'ledger-lite', creator_id: kofi, title: 'Ledger Lite', slug: 'ledger-lite', description: 'Household accounts in one window.', categories: ['finance', 'productivity'], platforms: ['linux', 'windows'], price_eur: 12, sale_price_eur: 8, sale_reference_price_eur: 12, sale_ends_at: '2027-06-30T00:00:00.000Z', review_score: 4.2, purchase_count: 140, cover_url: cover('#065f46', '#84cc16', 'Ledger Lite'), age_rating: 0, version: '2.3.1', created_at: '2026-04-12T08:00:00.000Z' },
  { ...base, id: 'pixel-forge', creator_id: lena, title: 'Pixel Forge', slug: 'pixel-forge', description: 'Draw sprites and animate them frame by frame.', categories: ['creative'], platforms: ['linux', 'macos', 'windows'], price_eur: 19.5, review_score: 4.8, purchase_count: 520, cover_url: cover('#7c3aed', '#db2777', 'Pixel Forge'), cover_meta: { zoom: 1.4, focal: { x: 0.3, y: 0.4 } }, age_rating: 0, version: '0.9.0', created_at: '2026-05-20T08:00:00.000Z', boost_until: '2027-12-31T00:00:00.000Z' },
  { ...base, id: 'dungeon-of-dusk', creator_id: kofi, title: 'Dungeon of Dusk', slug: 'dungeon-of-dusk', description: 'A short, dark dungeon crawler.', categories: ['game'], platforms: ['linux', 'windows'], price_eur: 9.99, review_score: 3.9, purchase_count: 880, cover_url: cover('#111827', '#b91c1c', 'Dungeon of Dusk'), age_rating: 16, version: '1.4.0', created_at: '2026-06-02T08:00:00.000Z', boost_until: '2027-03-01T00:00:00.000Z' },
  { ...base, id: 'garden-planner', creator_id: mira, title: 'Garden Planner', slug: 'garden-planner', description: 'Plan beds, seasons and watering.', categories: ['productivity', 'other'], platforms: ['linux'], price_eur: 4.5, review_score: null, purchase_count: 35, cover_url: null, age_rating: null, version: '1.0.2', created_at: '2026-07-15T08:00:00.000Z' },
  { ...base, id: 'tile-tactics', creator_id: lena, title: 'Tile Tactics', slug: 'tile-tactics', description: 'Turn-based tactics on a small grid.', categories: ['game'], platforms: ['linux', 'macos'], price_eur: 14, review_score: 4.4, purchase_count: 260, cover_url: cover('#1e3a8a', '#f59e0b', 'Tile Tactics'), age_rating: 12, version: '3.0.0', created_at: '2026-08-01T08:00:00.000Z' },
  { ...base, id: 'focus-timer', creator_id: kofi, title: 'Focus Timer', slug: 'focus-timer', description: 'Work in short blocks with breaks in between.', categories: ['productivity'], platforms: ['linux', 'windows', 'macos'], price_eur: 0, review_score: 4.1, purchase_count: 1200, cover_url: null, logo_url: null, age_rating: 0, version: '5.2.0', created_at: '2026-09-09T08:00:00.000Z' },
  { ...base, id: 'synth-pad', creator_id: lena, title: 'Synth Pad', slug: 'synth-pad', description: 'A small software synthesiser with presets.', categories: ['creative', 'music'], platforms: ['linux'], price_eur: 24, sale_price_eur: 18, review_score: 4.7, purchase_count: 90, cover_url: cover('#0f172a', '#06b6d4', 'Synth Pad'), age_rating: 6, version: '1.1.0', created_at: '2026-10-10T08:00:00.000Z' },
  { ...base, id: 'old-notes', creator_id: mira, title: 'Old Notes', slug: 'old-notes', description: 'Taken off the store, still in libraries.', categories: ['tool'], platforms: ['linux'], price_eur: 3, review_score: 3.5, purchase_count: 12, cover_url: null, age_rating: 0, version: '0.4.0', created_at: '2026-02-14T08:00:00.000Z', unlisted_at: '2026-11-01T00:00:00.000Z' },
  { ...base, id: 'demo-sketch', creator_id: DEMO_USER_ID, title: 'Demo Sketch', slug: 'demo-sketch', description: "The demo account's own tool.", categories: ['tool'], platforms: ['linux'], price_eur: 0, review_score: null, purchase_count: 0, cover_url: null, age_rating: null, version: '0.1.0', created_at: '2026-12-01T08:00:00.000Z' },
];

const tool_media = [
  { id: 'm-hello-1', tool_id: 'hello-tanvo', url: cover('#1e40af', '#22d3ee', 'Screenshot 1'), type: 'screenshot', sort_order: 1, has_audio: false },
  { id: 'm-garden-1', tool_id: 'garden-planner', url: cover('#14532d', '#a3e635', 'Garden beds'), type: 'screenshot', sort_order: 2, has_audio: false },
  { id: 'm-garden-0', tool_id: 'garden-planner', url: cover('#166534', '#fde047', 'Seasons'), type: 'screenshot', sort_order: 1, has_audio: false },
  { id: 'm-pixel-1', tool_id: 'pixel-forge', url: cover('#6d28d9', '#f472b6', 'Animation'), type: 'screenshot', sort_order: 1, has_audio: false },
];

const tool_versions = [
  { id: 'v-hello-1', tool_id: 'hello-tanvo', version: '1.0.0', notes: 'First release.', created_at: '2026-03-01T08:00:00.000Z' },
  { id: 'v-ledger-1', tool_id: 'ledger-lite', version: '2.3.1', notes: 'Faster import of bank files.', created_at: '2026-11-20T08:00:00.000Z' },
  { id: 'v-ledger-0', tool_id: 'ledger-lite', version: '2.3.0', notes: 'Budgets per month.', created_at: '2026-10-01T08:00:00.000Z' },
];

const purchases = [
  { id: 'p-demo-hello', buyer_id: DEMO_USER_ID, tool_id: 'hello-tanvo', created_at: '2026-12-20T12:00:00.000Z', eur_paid: 0, active: true },
  { id: 'p-demo-old', buyer_id: DEMO_USER_ID, tool_id: 'old-notes', created_at: '2026-03-01T12:00:00.000Z', eur_paid: 3, active: true },
];

const wishlists = [
  { id: 'w-demo-pixel', user_id: DEMO_USER_ID, tool_id: 'pixel-forge', created_at: '2026-12-24T12:00:00.000Z' },
  { id: 'w-demo-synth', user_id: DEMO_USER_ID, tool_id: 'synth-pad', created_at: '2026-12-25T12:00:00.000Z' },
];

export const DEMO_CATALOGUE = withProductPages({ users, tools, tool_media, tool_versions, purchases, wishlists });
