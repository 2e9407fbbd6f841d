import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCore, base_state } from './fake_core.mjs';
import { emit, marker, settled, screenshot, stop_clock, until, use_page_env } from './harness.mjs';

const env = use_page_env();

function state_with(changes) {
  return { ...base_state(), ...changes };
}

async function text_of(page, testId) {
  return page.getByTestId(testId).textContent();
}

async function csp_violations(page) {
  return page.evaluate(() => window.__csp_violations);
}

describe('main screen', () => {
  it('draws in English, keeps the start actions off without consent, and sends consent once', async () => {
    const core = new FakeCore();
    core.screenProtection = { active: false, platform_hint: 'desktop-linux-unavailable' };
    const dict = core.texts.en;
    const { page, dialogs, errors } = await env.open(core);
    await page.getByTestId('main_screen').waitFor();
    // The translations arrive after the first state; wait for a text.
    await until(async () => (await text_of(page, 'create_group_button')) === dict['main_screen.create_group']);

    assert.equal(await text_of(page, 'create_group_button'), dict['main_screen.create_group']);
    assert.equal(await text_of(page, 'join_group_button'), dict['main_screen.join_group']);
    assert.equal(await text_of(page, 'channel_plus_one_button'), dict['main_screen.channel_plus_one']);
    assert.match(await page.locator('.checkbox-row').textContent(), new RegExp(dict['main_screen.consent_checkbox']));
    assert.equal(await page.locator('.logo').textContent(), 'TALVIR');
    // A 420 px window holds the 400 px column, centred.
    const column = await page.locator('.screen-container').boundingBox();
    assert.deepEqual([column.x, column.width], [10, 400]);
    // Beside the disabled buttons, what unlocks them.
    assert.equal(await text_of(page, 'consent_required_hint'), dict['main_screen.consent_required']);
    for (const id of ['create_group_button', 'join_group_button', 'channel_plus_one_button']) {
      assert.equal(await page.getByTestId(id).isDisabled(), true, id);
      assert.match(await page.getByTestId(id).getAttribute('class'), /\bdisabled\b/);
    }
    await screenshot(page, 'main_en.png');

    // Disabled buttons: a forced click reaches nothing.
    await page.getByTestId('create_group_button').click({ force: true });
    await page.getByTestId('consent_checkbox').click();
    await until(async () => /checked/.test(await page.getByTestId('consent_checkbox').getAttribute('class')));
    const box = page.getByTestId('consent_checkbox');
    assert.equal(await box.getAttribute('class'), 'checkbox-box checked disabled');
    assert.equal(await box.getAttribute('aria-disabled'), 'true');
    await box.click({ force: true });
    await marker(page);
    assert.deepEqual(core.dispatched(), ['ToggleConsent']);
    assert.equal(await page.getByTestId('create_group_button').isDisabled(), false);
    assert.equal(await page.getByTestId('consent_required_hint').count(), 0);

    // The document stays English; every call carried this load's token; the
    // screen-protection notice came once, as text inside the page, and no
    // browser dialog at all.
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.deepEqual([...core.tokens], ['load-token-e2e']);
    assert.equal(await text_of(page, 'screen_protection_notice_text'), dict['desktop.screen_protection_unavailable']);
    await page.getByTestId('screen_protection_notice_close').click();
    await page.getByTestId('screen_protection_notice').waitFor({ state: 'detached' });
    assert.equal(core.calls.filter((c) => c.cmd === 'screen_protection_state').length, 1);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(await csp_violations(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("draws in Japanese from the program's current language", async () => {
    const core = new FakeCore({ locale: 'ja' });
    const dict = core.texts.ja;
    const { page } = await env.open(core);
    await page.getByTestId('main_screen').waitFor();
    await until(async () => (await text_of(page, 'create_group_button')) === dict['main_screen.create_group']);
    assert.equal(await text_of(page, 'join_group_button'), dict['main_screen.join_group']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.evaluate(() => document.querySelector('[dir]')), null);
    await screenshot(page, 'main_ja.png');
    await page.close();
  });

  it('shows the header signals and opens the consent information', async () => {
    const core = new FakeCore({ state: state_with({ notify_global_regular: true, notify_global_priority: true }) });
    const { page } = await env.open(core);
    await page.getByTestId('header_notification_signals').waitFor();
    assert.equal(await page.getByTestId('header_notification_regular').count(), 1);
    assert.equal(await page.getByTestId('header_notification_priority').count(), 1);
    await page.getByTestId('consent_info_button').click();
    await page.locator('.overlay-close').click();
    await page.getByTestId('main_menu_button').click();
    // Beside the 280 px drawer, on the backdrop.
    await page.locator('.drawer-backdrop').click({ position: { x: 350, y: 380 } });
    await until(() => core.actions.length === 4);
    assert.deepEqual(core.dispatched(), ['OpenConsentInfo', 'CloseOverlay', 'ToggleMenu', 'ToggleMenu']);
    await until(async () => (await page.locator('.drawer-backdrop').count()) === 0);
    await page.close();
  });
});

describe('what the page fetches', () => {
  // What the page asked the scheme for, but the program's byte transfers.
  const fetched = (server) => server.state.requests.filter((p) => !p.startsWith('/ipc-bytes/') && p !== '/favicon.ico');

  it('draws the main screen from the document and its entry module alone, and the rest on first use', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true }) });
    env.server.state.requests.length = 0;
    const { page, errors } = await env.open(core);
    await page.getByTestId('main_screen').waitFor();
    await until(async () => (await text_of(page, 'create_group_button')) === core.texts.en['main_screen.create_group']);
    const entry = await page.evaluate(() => [...document.scripts].map((s) => [s.type, new URL(s.src).pathname]));
    assert.equal(entry.length, 1);
    assert.equal(entry[0][0], 'module');
    assert.match(entry[0][1], /^\/assets\/index-[\w-]+\.js$/);
    assert.deepEqual(fetched(env.server), ['/index.html', entry[0][1]]);

    await page.getByTestId('main_menu_button').click();
    await page.getByTestId('menu_row_settings').click();
    await page.getByTestId('settings_screen').waitFor();
    const later = fetched(env.server).slice(2);
    assert.ok(later.length > 0 && later.every((p) => /^\/assets\/[\w-]+\.js$/.test(p)), later.join(' '));
    assert.ok(
      later.some((p) => p.startsWith('/assets/menu_settings-')),
      later.join(' '),
    );
    assert.deepEqual(await csp_violations(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('group form', () => {
  it('creates a group: name as typed, size row, lifetime, submit', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true }) });
    const dict = core.texts.en;
    const { page, errors } = await env.open(core);
    await page.getByTestId('create_group_button').click();
    await page.getByTestId('create_group_screen').waitFor();
    await until(async () =>
      (await page.getByTestId('app_header').textContent()).includes(dict['create_group.title_new']),
    );

    const input = page.getByTestId('group_name_input');
    await input.pressSequentially('ab');
    await until(() => core.actions.filter((a) => a.type === 'SetGroupName').length === 2);
    await input.fill('');
    await until(() => core.actions.filter((a) => a.type === 'SetGroupName').length === 3);
    await input.pressSequentially('Team');
    await until(() => core.actions.filter((a) => a.type === 'SetGroupName').length === 7);
    const names = core.actions.filter((a) => a.type === 'SetGroupName').map((a) => a.value.name);
    assert.deepEqual(names, ['a', 'ab', '', 'T', 'Te', 'Tea', 'Team']);

    await page.getByTestId('group_size_selector').click();
    const options = await page
      .locator('[data-testid^="group_size_option_"]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
    assert.deepEqual(
      options,
      [2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => `group_size_option_${n}`),
    );
    await page.getByTestId('group_size_option_5').click();
    await until(async () => (await page.getByTestId('group_size_selector').textContent()).startsWith('5'));
    assert.equal(await page.getByTestId('group_size_option_5').count(), 0, 'the row closes');

    await page.getByTestId('group_lifetime_option_7d').click();
    await until(
      async () => (await page.getByTestId('group_lifetime_option_7d').getAttribute('aria-checked')) === 'true',
    );
    assert.equal(await page.getByTestId('group_lifetime_option_unlimited').getAttribute('aria-checked'), 'false');

    // Reopen the row for the picture: the chosen size is drawn inverted.
    await page.getByTestId('group_size_selector').click();
    await page.getByTestId('group_size_option_5').waitFor();
    const selectedBg = await page
      .getByTestId('group_size_option_5')
      .evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(selectedBg, 'rgb(0, 0, 0)');
    assert.equal(await page.getByTestId('create_submit_button').textContent(), dict['create_group.submit_create']);
    assert.equal(await input.inputValue(), 'Team');
    await screenshot(page, 'create_group.png');

    await page.getByTestId('create_submit_button').click();
    await until(() => core.dispatched().includes('SubmitCreateGroup'));
    assert.deepEqual(
      core.actions.filter((a) => a.type !== 'SetGroupName'),
      [
        { type: 'TapCreateGroup' },
        { type: 'SetGroupSize', value: { size: 5 } },
        { type: 'SetGroupLifetime', value: { lifetime: 'Days7' } },
        { type: 'SubmitCreateGroup' },
      ],
    );
    // A short title settles one step under the largest size.
    assert.equal(await page.locator('[data-fontsize]').getAttribute('data-fontsize'), '15.84375');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('edits a group: saves the settings and goes back', async () => {
    const core = new FakeCore({
      state: state_with({
        screen: 'EditGroup',
        create_group_name: 'Crew',
        create_group_size: 4,
        create_group_lifetime: 'Days30',
      }),
    });
    const dict = core.texts.en;
    const { page } = await env.open(core);
    await page.getByTestId('create_group_screen').waitFor();
    await until(async () => (await text_of(page, 'create_submit_button')) === dict['common.save_changes']);
    assert.equal(await page.getByTestId('group_name_input').inputValue(), 'Crew');
    assert.equal(await page.getByTestId('group_lifetime_option_30d').getAttribute('aria-checked'), 'true');
    await page.getByTestId('create_submit_button').click();
    await page.getByTestId('create_group_back').click();
    await until(() => core.actions.length === 2);
    assert.deepEqual(core.dispatched(), ['SaveGroupSettings', 'NavigateBack']);
    await page.getByTestId('main_screen').waitFor();
    await page.close();
  });
});

describe('overlays', () => {
  const lists = {
    groups_count: 3,
    groups_list: ['Family', 'Work chat', 'Weekend trip'],
    groups_regular_unread: [false, true],
    groups_priority_unread: [false, true, true],
  };

  it('shows the groups list; a click opens, a double click asks for removal', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true, overlay: 'GroupsList', ...lists }) });
    const dict = core.texts.en;
    const { page } = await env.open(core, { clock: true });
    await page.getByTestId('entity_list_overlay').waitFor();
    await until(async () =>
      (await page.getByTestId('entity_list_overlay').textContent()).includes(dict['menu.groups']),
    );
    assert.equal(await page.getByTestId('entity_row_2').textContent(), 'Weekend trip');
    assert.equal(await page.getByTestId('entity_1_notification_regular').count(), 1);
    assert.equal(await page.getByTestId('entity_1_notification_priority').count(), 1);
    // The regular list is shorter than the names: no signal for entry 2.
    assert.equal(await page.getByTestId('entity_2_notification_regular').count(), 0);
    assert.equal(await page.getByTestId('entity_0_notification_signals').count(), 0);
    await screenshot(page, 'groups_list.png');

    await stop_clock(page);
    await page.getByTestId('entity_row_0').dblclick();
    await until(() => core.actions.length === 1);
    // Past the single click's delay, and every message after it delivered.
    await page.clock.runFor(300);
    await marker(page);
    assert.deepEqual(core.actions, [{ type: 'RequestEntityRemoval', value: { list: 'Groups', index: 0 } }]);
    // The question is drawn above the list it came from.
    await until(async () => (await page.locator('.overlay-dim').count()) === 2);
    const layers = await page
      .locator('.overlay-dim')
      .evaluateAll((els) =>
        els.map((e) => (e.querySelector('[data-testid="entity_list_overlay"]') ? 'list' : 'other')),
      );
    assert.deepEqual(layers, ['list', 'other']);
    await page.close();
  });

  it('sends SelectEntityByIndex 280 ms after a single click', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true, overlay: 'GroupsList', ...lists }) });
    const { page } = await env.open(core, { clock: true });
    await page.getByTestId('entity_row_1').waitFor();
    await stop_clock(page);
    await page.getByTestId('entity_row_1').click();
    await page.clock.runFor(279);
    await marker(page);
    assert.deepEqual(core.actions, []);
    await page.clock.runFor(1);
    await until(() => core.actions.length === 1);
    assert.deepEqual(core.actions, [{ type: 'SelectEntityByIndex', value: { list: 'Groups', index: 1 } }]);
    await page.close();
  });

  it('mutes a channel on a double click and leaves a membership by index', async () => {
    const core = new FakeCore({
      state: state_with({
        overlay: 'ChannelsList',
        channels_list: ['Alpha'],
        membership_list: ['Book club', 'Choir'],
      }),
    });
    const { page } = await env.open(core, { clock: true });
    await page.getByTestId('entity_row_0').waitFor();
    await stop_clock(page);
    await page.getByTestId('entity_row_0').dblclick();
    await until(() => core.actions.length === 1);
    core.state.overlay = 'MembershipList';
    await emit(page, 'dialog_changed', { revision: 1 });
    await until(async () => (await page.getByTestId('entity_row_1').count()) === 1);
    await page.getByTestId('entity_row_1').dblclick();
    await until(() => core.actions.length === 2);
    await page.clock.runFor(300);
    await marker(page);
    assert.deepEqual(core.actions, [
      { type: 'OpenChannelBlock', value: { index: 0 } },
      { type: 'RequestLeaveGroup', value: { index: 1 } },
    ]);
    await page.close();
  });

  it('draws unknown overlays and NoNetwork in the generic frame that closes', async () => {
    const core = new FakeCore({ state: state_with({ overlay: 'NoNetwork' }) });
    const dict = core.texts.en;
    const { page } = await env.open(core);
    await page.getByTestId('no_network_overlay').waitFor();
    await until(async () => (await text_of(page, 'no_network_overlay')).includes(dict['main_screen.no_network_title']));
    // A click on the dim layer outside the box.
    await page.mouse.click(5, 5);
    await until(() => core.actions.length === 1);
    assert.deepEqual(core.dispatched(), ['CloseOverlay']);

    core.state.overlay = 'IosScreenNotice';
    await emit(page, 'dialog_changed', {
      address: { group_id: '', peer_lo: '', peer_hi: '' },
      revision: 1,
      terminal: false,
    });
    await page.locator('.overlay-modal').waitFor();
    await page.locator('.overlay-close').click();
    await until(() => core.actions.length === 2);
    assert.deepEqual(core.dispatched(), ['CloseOverlay', 'CloseOverlay']);
    await page.close();
  });
});

describe('frame', () => {
  it('re-reads on dialog_changed, coalescing a burst', async () => {
    const core = new FakeCore();
    const { page } = await env.open(core);
    await page.getByTestId('main_screen').waitFor();
    await marker(page);
    const before = core.count('app_state');
    await page.evaluate(() => {
      for (let i = 0; i < 5; i += 1) window.__talvir_ipc.emit('dialog_changed', { revision: i });
    });
    await until(() => core.count('app_state') > before);
    // The change the last event announces shows only once a read after it
    // has been answered; the reads run one after another, so the burst's
    // are all in by then.
    core.state.consent_given = true;
    await emit(page, 'dialog_changed', { revision: 9 });
    assert.ok(await until(async () => (await page.getByTestId('create_group_button').isDisabled()) === false));
    await marker(page);
    const reads = core.count('app_state') - before;
    assert.ok(reads >= 2 && reads <= 3, `reads for six events in two bursts: ${reads}`);
    await page.close();
  });

  it('zooms a short window down and fetches avatar bytes through the app scheme', async () => {
    const core = new FakeCore({
      state: state_with({
        screen: 'GroupFeedOwner',
        active_list: 'Groups',
        active_index: 0,
        active_group_name: 'Family',
      }),
    });
    core.avatarRevisions = [{ slot_index: 1, revision: 7 }];
    core.avatarBytes = { '1@7': [0xff, 0xd8, 0xff, 0xd9] };
    const { page } = await env.open(core, { viewport: { width: 420, height: 600 } });
    await until(() => core.count('ustanovit_uvelichenie') > 0);
    const zoom = core.calls.find((c) => c.cmd === 'ustanovit_uvelichenie').args.koefficient;
    assert.ok(Math.abs(zoom - 600 / 760) < 1e-9, `zoom ${zoom}`);
    await until(() => env.server.state.requests.some((p) => p.startsWith('/ipc-bytes/')));
    assert.ok(env.server.state.requests.includes('/ipc-bytes/1'));
    // The feed refreshes every 2 s; the unchanged revision is not fetched again.
    const reads = core.count('app_state');
    await until(() => core.count('app_state') > reads, { timeout: 4000 });
    assert.equal(core.count('avatar_bytes_of_active_slot'), 1);
    assert.deepEqual(await csp_violations(page), []);
    await page.close();
  });

  it('shows the lock screen while the program is locked', async () => {
    const core = new FakeCore({ gateLocked: true });
    const { page } = await env.open(core);
    await page.getByTestId('reentry_screen').waitFor();
    await marker(page);
    await settled(page);
    assert.equal(await page.getByTestId('main_screen').count(), 0);
    await page.close();
  });

  it('shows the persistence banner and the offline notice with its close mark', async () => {
    const core = new FakeCore({
      state: state_with({ persistence_active: false, offline_notice: 'PriorityQueued', connection: 'Offline' }),
    });
    const dict = core.texts.en;
    const { page } = await env.open(core);
    await page.getByTestId('offline_notice').waitFor();
    await until(async () => (await text_of(page, 'offline_notice')).includes(dict['offline.priority_queued']));
    assert.equal(await text_of(page, 'persistence_inactive_indicator'), dict['desktop.persistence_ephemeral']);
    await page.getByTestId('offline_notice_close').click();
    await until(async () => (await page.getByTestId('offline_notice').count()) === 0);
    await page.close();
  });
});
