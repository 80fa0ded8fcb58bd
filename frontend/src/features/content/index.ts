// Rich text and media for the pages that show creator and maker content. Backend HTML goes through a sanitising
// profile (or version notes through markdownToHtml) into RichHtml or StoryBody; no other way puts HTML into the page.
//   version notes:  <RichHtml html={markdownToHtml(notes)} className="changelog-md" onClick={openExternalLink} />
//   blog body:      <StoryBody html={sanitizePostBody(body)} className="article-body" onClick={(e) => handlePostLinkClick(e, navigate)} />
//   product page:   <ProductDescription tool={record} />, <MediaGallery …/>, <SafetyNotes notes={record.safety_notes} />
export * from './richText'
export * from './pageBlocks'
export { setUpStoryBody, parseCount, countUpText } from './storyBody'
export { prefersReducedMotion, useReducedMotion, useAutoplayAllowed } from './reducedMotion'
export { RichHtml } from './components/RichHtml'
export { StoryBody } from './components/StoryBody'
export { DeviceFrame } from './components/DeviceFrame'
export { FramedImage } from './components/FramedImage'
export { ImageCarousel } from './components/ImageCarousel'
export { Lightbox } from './components/Lightbox'
export { ClipPlayer } from './components/ClipPlayer'
export { VideoEmbed } from './components/VideoEmbed'
export { PageBlocks } from './components/PageBlocks'
export { ProductDescription, type ProductContent } from './components/ProductDescription'
export { MediaGallery } from './components/MediaGallery'
export { SafetyNotes } from './components/SafetyNotes'
export * from './blog'
