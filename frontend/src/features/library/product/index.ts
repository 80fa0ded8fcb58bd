// The product detail page of the shell's "detail" route, and its rules.
export * from './product'
export { ProductDetailPage, type ProductDetailPageProps } from './components/ProductDetailPage'
export { AgeLimitPrompt, AgeRatingLine, DetailRow, EuResponsibleNote, MakerRows, PriceBlock } from './components/pieces'
