// The hosted backend's table `blog` for the stand-in tables: its columns and the demo posts that scripts/run
// serves. The demo holds every kind of post, a draft that must never show, and one article whose body carries the
// scroll-driven story figures (a chart with marked parts, counted numbers and a closing section).

export const BLOG_TABLE = {
  columns: {
    id: 'text',
    slug: 'text',
    type: 'text',
    category: 'text',
    title: 'text',
    excerpt: 'text',
    cover_url: 'text',
    body: 'text',
    created_at: 'timestamptz',
    status: 'text',
  },
  relations: {},
};

/** The story article's body: a chart whose bars follow the paragraph being read, counted numbers, a closing. */
export const STORY_POST_BODY = `
<p>Tanvo has been open for a year. This is what happened, told by the numbers.</p>
<div class="story">
  <figure>
    <svg viewBox="0 0 320 160" role="img" aria-label="Tools published per quarter">
      <g data-state="before">
        <rect data-mark="q1" x="20" y="110" width="50" height="40" fill="#6b7ea6"></rect>
        <rect data-mark="q2" x="90" y="80" width="50" height="70" fill="#6b7ea6"></rect>
      </g>
      <g data-state="after">
        <rect data-mark="q3" x="160" y="50" width="50" height="100" fill="#c8892a"></rect>
        <rect data-mark="q4" x="230" y="20" width="50" height="130" fill="#c8892a"></rect>
      </g>
    </svg>
    <figcaption>Tools published per quarter</figcaption>
  </figure>
  <div class="story-steps">
    <p>We started with a handful of tools from developers we knew.</p>
    <p data-show="q1 q2">In the first half of the year the catalogue grew slowly, tool by tool.</p>
    <p data-show="q3" data-state="after">Then developer stories brought in new makers.</p>
    <p data-show="q4" data-state="after">By the last quarter more tools came out than in the first three together.</p>
  </div>
</div>
<h2>The year in numbers</h2>
<div class="stats">
  <p><strong data-count>12,500+</strong> installs</p>
  <p><strong data-count>340</strong> tools reviewed</p>
  <p><strong data-count>about 3.5x</strong> more developers</p>
</div>
<details><summary>How we counted</summary><p>Installs count every finished installation, reinstalls included.</p></details>
<p>Read how the review works in <a href="/blog/how-reviews-work">our review article</a>, or look at <a href="/tools/pixel-forge">Pixel Forge</a>.</p>
<section class="closing">
  <h2>Thank you</h2>
  <p class="cta"><a href="/discover">Discover tools</a><a href="/blog">More from the blog</a></p>
  <p class="thanks">See you next year</p>
</section>
`;

const post = (fields) => ({ category: null, excerpt: null, cover_url: null, body: '<p>Short post.</p>', status: 'published', ...fields });

export const BLOG_POSTS = [
  post({ id: 'b-year', slug: 'a-year-of-tanvo', type: 'article', category: 'release', title: 'A year of Tanvo', excerpt: 'What a year of reviewed tools looks like, told by the numbers.', body: STORY_POST_BODY, created_at: '2026-12-28T12:00:00.000Z' }),
  post({ id: 'b-week52', slug: 'website-update-week-52', type: 'update', title: 'Website Update – Week 52', excerpt: 'Faster search and a new blog page.', created_at: '2026-12-27T12:00:00.000Z' }),
  post({ id: 'b-reviews', slug: 'how-reviews-work', type: 'article', category: 'tutorial', title: 'How reviews work', excerpt: 'Every tool is checked before release. Here is what we look at.', body: '<p>Every build is signed, scanned and started once by a person before it reaches the store.</p><h2>What we check</h2><ul><li>It starts.</li><li>It asks only for the network it declares.</li></ul>', created_at: '2026-12-20T12:00:00.000Z' }),
  post({ id: 'b-feature-lock', slug: 'parental-lock', type: 'feature', title: 'Parental lock', excerpt: 'Set an age limit behind a PIN.', created_at: '2026-12-18T12:00:00.000Z' }),
  post({ id: 'b-week51', slug: 'website-update-week-51', type: 'news', title: 'Website Update - Week 51', excerpt: 'Wishlists on the store page.', created_at: '2026-12-13T12:00:00.000Z' }),
  post({ id: 'b-mira', slug: 'meet-mira', type: 'article', category: 'creator-story', title: 'Meet Mira, who makes small tools', excerpt: 'Why a tool that does one thing well is worth paying for.', created_at: '2026-12-10T12:00:00.000Z' }),
  post({ id: 'b-feature-guard', slug: 'network-protection', type: 'feature', title: 'Network protection', excerpt: 'Tools reach only the hosts they declare.', created_at: '2026-12-05T12:00:00.000Z' }),
  post({ id: 'b-draft', slug: 'draft-post', type: 'article', title: 'A draft nobody sees', created_at: '2026-12-29T12:00:00.000Z', status: 'draft' }),
];
