import { describe, expect, it } from 'vitest'
import {
  changeSort,
  choiceCategoryIds,
  chosenChips,
  filterButtonLabel,
  initialCategoryPick,
  isFilteredMode,
  resultsHeading,
  toggleCategoryPick,
  type CategoryChoice,
} from './discover'

describe('category choice', () => {
  it.each([
    [undefined, null],
    ['', null],
    ['all', 'all'],
    ['game', ['Game']],
    ['creative', ['Creative']],
    ['music', null],
    ['Game', null],
  ])('the route category %j opens with %j', (category, choice) => expect(initialCategoryPick(category)).toEqual(choice))

  it.each<[string, string[], CategoryChoice]>([
    ['Game then Tool keeps the order chosen', ['Game', 'Tool'], ['Game', 'Tool']],
    ['choosing Game again leaves Tool', ['Game', 'Tool', 'Game'], ['Tool']],
    ['removing the last label returns to none', ['Game', 'Tool', 'Game', 'Tool'], null],
    ['All alone', ['all'], 'all'],
    ['All twice clears the choice', ['all', 'all'], null],
    ['a category replaces All', ['all', 'Game'], ['Game']],
    ['All drops the categories', ['Game', 'Tool', 'all'], 'all'],
  ])('%s', (_name, presses, result) => {
    expect(presses.reduce<CategoryChoice>((c, v) => toggleCategoryPick(c, v), null)).toEqual(result)
  })

  it.each<[CategoryChoice, string, string[], string]>([
    [null, 'popular', [], 'Filter and sort'],
    ['all', 'popular', ['All'], 'Filter and sort: All'],
    [['Game'], 'popular', ['Game'], 'Filter and sort: Game'],
    [['Game', 'Tool'], 'newest', ['Game', 'Tool', 'Newest'], 'Filter and sort: Game, Tool, Newest'],
    [null, 'price_asc', ['Price: low to high'], 'Filter and sort: Price: low to high'],
  ])('%j sorted %s gives the chips %j', (choice, sort, chips, label) => {
    expect(chosenChips(choice, sort)).toEqual(chips)
    expect(filterButtonLabel(chips)).toBe(label)
  })

  it.each<[string, CategoryChoice, boolean]>([
    ['', null, false],
    ['   ', null, false],
    ['  x ', null, true],
    ['', 'all', true],
    ['', ['Game'], true],
  ])('query %j with %j is filtered: %s', (q, choice, filtered) => expect(isFilteredMode(q, choice)).toBe(filtered))
})

describe('sort change', () => {
  it('from the rows view also chooses All; in filtered mode the choice stays', () => {
    expect(changeSort({ query: '', choice: null, sort: 'popular' }, 'newest')).toEqual({ sort: 'newest', choice: 'all' })
    expect(changeSort({ query: '  ', choice: null, sort: 'popular' }, 'rating')).toEqual({ sort: 'rating', choice: 'all' })
    expect(changeSort({ query: 'pix', choice: null, sort: 'popular' }, 'newest')).toEqual({ sort: 'newest', choice: null })
    expect(changeSort({ query: '', choice: ['Game'], sort: 'popular' }, 'newest')).toEqual({ sort: 'newest', choice: ['Game'] })
  })
})

describe('search input and heading', () => {
  it.each<[string, CategoryChoice, string, string[]]>([
    ['', ['Game'], 'Game', ['game']],
    ['', ['Game', 'Tool'], 'Game, Tool', ['game', 'tool']],
    ['', 'all', 'All tools', []],
    [' pixel ', 'all', 'Results for "pixel" in All tools', []],
    ['pixel', null, 'Results for "pixel" in All tools', []],
    ['pad', ['Creative'], 'Results for "pad" in Creative', ['creative']],
  ])('query %j, choice %j: %s', (q, choice, heading, ids) => {
    expect(resultsHeading(q, choice)).toBe(heading)
    expect(choiceCategoryIds(choice)).toEqual(ids)
  })
})
