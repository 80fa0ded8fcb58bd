// What the demo tools' product pages show beyond their catalogue card: page blocks, extra screenshots, version
// notes, age-rating details, system requirements and safety notes. Merged into the demo catalogue's rows.

// Screenshots as inline SVG, like the covers: the launcher's policy allows images from data: and https: only.
function shot(from, to, label) {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="720" viewBox="0 0 1280 720">` +
    `<rect width="1280" height="720" fill="${from}"/>` +
    `<rect x="80" y="80" width="1120" height="560" rx="24" fill="${to}" fill-opacity="0.55"/>` +
    `<text x="120" y="600" font-family="sans-serif" font-size="64" fill="#fff" fill-opacity="0.9">${label}</text></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}

const PAGES = {
  'hello-tanvo': {
    system_requirements: 'Linux on x86-64\nAbout 1 MB of disk space',
  },
  'ledger-lite': {
    age_rating_source: 'usk',
    system_requirements: 'Linux or Windows on x86-64\n200 MB of disk space\nBank export files in CSV or CAMT format',
  },
  'pixel-forge': {
    long_description:
      '<p>Pixel Forge is a sprite editor with onion skinning, palettes and an animation timeline.</p><p>Export sheets or GIFs in one click.</p>',
    age_rating_source: 'iarc',
    age_rating_questionnaire: { gambling: false, contact: false, purchases: true },
    system_requirements: 'Linux, macOS or Windows\n4 GB RAM\n  A drawing tablet is optional',
    page_blocks: [
      { type: 'text', html: '<p class="is-eyebrow">Made for pixel art</p><h2>Draw, animate, export</h2><p class="is-lead">Everything a small sprite needs, in one window.</p>' },
      { type: 'image', mediaIds: ['m-pixel-1', 'm-pixel-2', 'm-pixel-3'], view: 'carousel', aspect: '16:9' },
      {
        type: 'features',
        items: [
          { title: 'Onion skinning', text: 'See the frames before and after the one you draw.' },
          { title: 'Palettes', text: 'Load, edit and share colour palettes.' },
          { title: 'Timeline', text: 'Set the length of each frame and loop parts of the animation.' },
        ],
      },
      { type: 'mediaText', mediaId: 'm-pixel-2', html: '<h3>Layers that stay out of the way</h3><p>Hide, lock and merge layers per frame.</p>', imageSide: 'right' },
      { type: 'description' },
    ],
  },
  'dungeon-of-dusk': {
    long_description: '<p>Five floors, one torch and a lot of things that move in the dark.</p>',
    age_rating_source: 'pegi',
    age_rating_reasons: ['Fantasy violence', 'Horror'],
    age_rating_questionnaire: { gambling: true, contact: true, purchases: false },
    security_updates_until: '2027-06-30T00:00:00.000Z',
    safety_notes: 'Contains flashing lights.\nTake a break at least every hour.',
    system_requirements: 'Linux or Windows on x86-64\nOpenGL 3.3\n2 GB of disk space',
  },
  'tile-tactics': {
    age_rating_source: 'usk',
    age_rating_reasons: ['Mild violence'],
    age_rating_questionnaire: { contact: true },
  },
};

const MEDIA = [
  { id: 'm-pixel-2', tool_id: 'pixel-forge', url: shot('#4c1d95', '#f472b6', 'Layers'), type: 'screenshot', sort_order: 2, has_audio: false },
  { id: 'm-pixel-3', tool_id: 'pixel-forge', url: shot('#831843', '#fbbf24', 'Export'), type: 'screenshot', sort_order: 3, has_audio: false },
  { id: 'm-dusk-1', tool_id: 'dungeon-of-dusk', url: shot('#0b0f19', '#7f1d1d', 'Floor one'), type: 'screenshot', sort_order: 1, has_audio: false },
];

// Newest first, as the demo catalogue's other versions.
const VERSIONS = [
  { id: 'v-pixel-3', tool_id: 'pixel-forge', version: '0.9.0', notes: '# Animation\n- Onion skinning for **two** frames each way\n- Export as GIF\n\nSee [the manual](https://tanvo.app/manual) for details.', created_at: '2026-12-05T10:00:00.000Z' },
  { id: 'v-pixel-2', tool_id: 'pixel-forge', version: '0.8.2', notes: 'Fixes a crash when a palette is empty.', created_at: '2026-10-14T10:00:00.000Z' },
  { id: 'v-pixel-1', tool_id: 'pixel-forge', version: '0.8.0', notes: null, created_at: '2026-05-20T08:00:00.000Z' },
  { id: 'v-dusk-2', tool_id: 'dungeon-of-dusk', version: '1.4.0', notes: 'A fifth floor.', created_at: '2026-11-02T10:00:00.000Z' },
  { id: 'v-dusk-1', tool_id: 'dungeon-of-dusk', version: '1.3.0', notes: 'Torches burn longer.', created_at: '2026-08-01T10:00:00.000Z' },
];

/** The catalogue with the product-page fields of the demo tools filled in (a new object; the input stays as it is). */
export function withProductPages(catalogue) {
  return {
    ...catalogue,
    tools: catalogue.tools.map((t) => (PAGES[t.id] ? { ...t, ...PAGES[t.id] } : t)),
    tool_media: [...catalogue.tool_media, ...MEDIA],
    tool_versions: [...catalogue.tool_versions, ...VERSIONS],
  };
}
