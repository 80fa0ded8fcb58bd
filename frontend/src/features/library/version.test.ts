import { describe, expect, it } from 'vitest'
import { hasUpdate, isNewerVersion, versionParts } from './version'

describe('versionParts', () => {
  it.each<[string, number[] | null]>([
    ['1.2.3', [1, 2, 3]],
    ['  v1.10 ', [1, 10]],
    ['V2', [2]],
    ['2.0-beta', [2, 0]],
    ['1.4+build.7', [1, 4]],
    ['1..2', [1, 0, 2]],
    ['', null],
    ['v', null],
    ['1.x', null],
  ])('%j gives %j', (text, parts) => {
    expect(versionParts(text)).toEqual(parts)
  })
})

describe('isNewerVersion', () => {
  it.each<[string, string, boolean]>([
    ['v1.10', '1.9', true],
    ['1.0', '1.0.0', false],
    ['1.0.1', '1.0', true],
    ['2.0-beta', '2.0', false],
    ['1.x', '0.1', false],
    ['0.1', '1.x', false],
    ['1.9', '1.10', false],
    ['1.3', '1.2.9', true],
    ['1.2', '1.2.0', false],
    ['10.0.0', '9.99.99', true],
  ])('%j over %j is %s', (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer)
  })
})

describe('hasUpdate', () => {
  it.each<[string | null | undefined, string | null | undefined, boolean]>([
    ['', '1.0', false],
    [null, '1.0', false],
    [undefined, '1.0', false],
    ['1.1', '', false],
    ['1.10', '1.9', true],
    ['1.2', '1.2.0', false],
    ['beta', '1.0', false],
  ])('catalogue %j over installed %j is %s', (catalogue, installed, update) => {
    expect(hasUpdate(catalogue, installed)).toBe(update)
  })
})
