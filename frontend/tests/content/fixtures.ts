// Inputs shared by the content pieces' Chromium tests and the page they load.

/** Payloads that try to run script, keep a handler, or navigate. Each would call window.__xss if it ran. */
export const XSS_CORPUS: string[] = [
  '<script>window.__xss("script")</script>',
  '<img src=x onerror="window.__xss(\'img onerror\')">',
  '<svg onload="window.__xss(\'svg onload\')"><circle r="5"></circle></svg>',
  '<svg><script>window.__xss("svg script")</script></svg>',
  '<svg><a href="javascript:window.__xss(\'svg link\')"><text y="10">svg link</text></a></svg>',
  '<svg><animate attributeName="href" to="javascript:window.__xss(\'animate\')"></animate></svg>',
  '<a href="javascript:window.__xss(\'js link\')">js link</a>',
  '<a href="JaVaScRiPt:window.__xss(\'mixed case\')">mixed case</a>',
  '<a href=" &#14;javascript:window.__xss(\'control char\')">control char</a>',
  '<a href="jav&#x09;ascript:window.__xss(\'tab\')">tab link</a>',
  '<a href="data:text/html,<script>window.__xss(1)</script>">data link</a>',
  '<a href="vbscript:msgbox(1)">vbscript link</a>',
  '<a href="file:///etc/passwd">file link</a>',
  '<p onclick="window.__xss(\'p onclick\')" onmouseover="window.__xss(\'hover\')">handlers</p>',
  '<details open ontoggle="window.__xss(\'ontoggle\')"><summary>s</summary></details>',
  '<iframe src="javascript:window.__xss(\'iframe\')"></iframe>',
  '<iframe srcdoc="<script>parent.__xss(1)</script>"></iframe>',
  '<object data="javascript:window.__xss(1)"></object><embed src="javascript:window.__xss(1)">',
  '<form action="javascript:window.__xss(1)"><button>form</button></form>',
  '<input autofocus onfocus="window.__xss(\'onfocus\')">',
  '<base href="javascript:window.__xss(1)//">',
  '<meta http-equiv="refresh" content="0;url=javascript:window.__xss(1)">',
  '<style>@import "javascript:window.__xss(1)";</style><p style="background:url(javascript:window.__xss(1))">styled</p>',
  '<math><mtext><table><mglyph><style><img src=x onerror="window.__xss(\'mxss\')"></style></mglyph></table></mtext></math>',
  '<noscript><p title="</noscript><img src=x onerror=window.__xss(\'noscript\')>">',
  '<a href="#" onclick="window.__xss(\'anchor onclick\')">anchor</a>',
  '<video><source onerror="window.__xss(\'source\')"></video><audio src=x onerror="window.__xss(\'audio\')"></audio>',
  '<body onload="window.__xss(\'body\')">',
  '<img src="x" id="__xss" name="cookie"><form name="getElementById"></form>',
  '<<script>script>window.__xss("split")<</script>/script>',
  '<a href="https://example.com/safe" target="_self" onclick="window.__xss(\'safe onclick\')">safe link</a>',
  '<svg width="120" height="20"><a xlink:href="https://example.com/svg-link" target="_top"><text y="15">svg xlink</text></a></svg>',
  '<img src="/tanvo.svg" usemap="#m" width="40" height="40" alt="map"><map name="m"><area href="https://example.com/area" shape="default"></map>',
]

/** Lines of version notes that try the same through the markdown converter. */
export const MARKDOWN_CORPUS = [
  '<img src=x onerror="window.__xss(\'md img\')">',
  '[x](javascript:window.__xss(1))',
  '[quote](https://example.com/"onmouseover="window.__xss(1))',
  '**<script>window.__xss("md bold")</script>**',
  '`<svg onload=window.__xss(1)>`',
  '[docs](https://example.com/a?x=1&y=2)',
].join('\n')

/** A story with three steps, counted numbers and a closing section, as the blog's authors write them. */
export const STORY_BODY = `
<p>Intro paragraph.</p>
<div style="height: 100vh"></div>
<div class="story">
  <figure>
    <svg viewBox="0 0 200 100" width="400" height="200" role="img" aria-label="Chart">
      <g data-state="before"><rect data-mark="a" x="10" y="10" width="40" height="80"></rect></g>
      <g data-state="after"><rect data-mark="b" x="60" y="30" width="40" height="60"></rect></g>
    </svg>
    <figcaption>Source: the maker</figcaption>
  </figure>
  <div class="story-steps">
    <p>Step one: the start.</p>
    <p data-show="a" data-state="after">Step two: a is marked.</p>
    <p data-show="b">Step three: b is marked.</p>
  </div>
</div>
<div style="height: 120vh"></div>
<div class="stats"><p><strong data-count>12,500+</strong> tools</p><p><strong data-count>about 3.5x</strong> faster</p><p><strong data-count>n/a</strong> other</p></div>
<div style="height: 60vh"></div>
<section class="closing"><h2>Thank you</h2><p class="cta"><a href="/discover">Discover</a><a href="/blog">More news</a></p><p class="thanks">See you soon</p></section>
<div style="height: 30vh"></div>
`

/** Links in a blog body and where each should lead. */
export const POST_LINKS = [
  '/blog/hello%20world?x=1',
  '/blog',
  '/discover',
  '/tools/pixel-pad',
  '/pricing?plan=pro#faq',
  'https://example.com/page',
  'mailto:hi@example.com',
  'tel:+49123',
  'javascript:alert(1)',
  '/blog/%E0%A4%A',
  '//evil.example/x',
  '#part-2',
]

/** Tiny images the test server serves (the page may load images from itself, data: and https:). */
export const IMAGES = ['/tanvo.svg', '/brand/tanvo-logo-dunkel.svg', '/brand/tanvo-wortmarke-dunkel.svg']
