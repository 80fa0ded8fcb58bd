// The blog's two reads of the hosted table `blog`, and the list kept in memory between visits.
import type { SupabaseClient } from '@supabase/supabase-js'
import { backendClient } from '../../../account/client'
import { useAsyncData, type AsyncData } from '../../../../lib/useAsyncData'
import { BLOG_LIST_LIMIT, type BlogPost } from '../posts'

export const POST_LIST_COLUMNS = 'id, slug, type, category, title, excerpt, cover_url, created_at'
export const POST_COLUMNS = 'id, slug, type, category, title, excerpt, cover_url, body, created_at'
export const POST_NOT_FOUND = 'Post not found'

export async function fetchPostList(c: SupabaseClient): Promise<BlogPost[]> {
  const { data, error } = await c.from('blog').select(POST_LIST_COLUMNS).eq('status', 'published').order('created_at', { ascending: false }).limit(BLOG_LIST_LIMIT)
  if (error) throw new Error(error.message)
  return (data ?? []) as BlogPost[]
}

export async function fetchPost(c: SupabaseClient, slug: string): Promise<BlogPost> {
  const { data, error } = await c.from('blog').select(POST_COLUMNS).eq('slug', slug).eq('status', 'published').maybeSingle()
  if (error) throw new Error(error.message)
  if (!data) throw new Error(POST_NOT_FOUND)
  return data as BlogPost
}

// The last list that loaded, for the life of the page: a second visit shows it at once while it loads again.
let lastList: BlogPost[] | undefined

export async function loadPostList(): Promise<BlogPost[]> {
  const list = await fetchPostList(backendClient)
  lastList = list
  return list
}

export async function loadPost(slug: string): Promise<BlogPost> {
  return fetchPost(backendClient, slug)
}

export function usePostList(): AsyncData<BlogPost[]> {
  return useAsyncData(loadPostList, [], lastList)
}

export function usePost({ slug }: { slug: string }): AsyncData<BlogPost> {
  return useAsyncData(() => loadPost(slug), [slug])
}

/** Forgets the list kept in memory (tests). */
export function forgetPostList(): void {
  lastList = undefined
}
