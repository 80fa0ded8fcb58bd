import { BlogPage, BlogPostPage } from '../../content'
import { LibraryPage, ProductDetailPage } from '../../library'
import { DiscoverPage, StorePage } from '../../catalogue'
import type { Route } from '../stores/navigation'

/** The page of the current route; an unknown id shows nothing. */
export function RouteView({ route }: { route: Route }) {
  switch (route.id) {
    case 'store':
      return <StorePage />
    case 'discover':
      return <DiscoverPage />
    case 'news':
      return <BlogPage />
    case 'post':
      return <BlogPostPage slug={route.slug ?? ''} />
    case 'detail':
      return <ProductDetailPage slug={route.slug ?? ''} from={route.from} />
    case 'library':
      return <LibraryPage />
  }
  return null
}
