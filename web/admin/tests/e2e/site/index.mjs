// The site screens' browser flows (themes, studio, plugins, users, profile,
// settings, toolbox, updates), run in this order by admin.e2e.mjs after the
// content flows, with the same shared context. `siteFixtures` run before the
// server starts, each given the site's folder (a second theme, a plugin).
import clearStates from './clear_states.mjs'
import themes, { secondThemeFixture } from './themes.mjs'
import people from './people.mjs'
import settings from './settings.mjs'
import tools from './tools.mjs'
import smallThings from './small_things.mjs'
import phone from './phone.mjs'

export const siteFixtures = [secondThemeFixture]

export const siteFlows = [clearStates, themes, people, settings, tools, smallThings, phone]
