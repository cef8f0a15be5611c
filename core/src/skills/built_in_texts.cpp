/*
 * Holds the built-in skill texts as string literals and hands them out as one fixed array. Each
 * text is a small document: front matter between two lines of dashes, a part addressed to the
 * person with numbered steps, then notes for the assistant. The views point into literals that
 * last as long as the program, so callers can keep them without copying. Nothing here parses or
 * checks the texts, so a slip in the front matter compiles without a word.
 */
#include "core/src/skills/built_in_texts.h"

namespace vorn_core::skills {
namespace {

// The dashes follow the opening parenthesis directly, so the front matter begins at the first
// byte; a line break there would put an empty line before it. The delimiter word lets the text
// hold quotes and parentheses freely. The notes name the tools in working order: the estimates are
// reviewed first, and the pattern is read before it is written, because a write carries the
// revision of the last read. The promise of a single Undo stands both in step 5 and in the last
// note, so a change to one needs the other.
constexpr std::string_view drums_from_a_song = R"skill(---
name: drums-from-a-song
description: Analyze a reference groove and build editable drum steps for the musician's own kit. Use for a beat, groove or drum pattern based on a recording, or to change individual hits.
metadata:
  title: Build a drum groove
  summary: Hear the rhythm and sketch it on your kit
  say: Build a groove with my kit
  icon: drums
---
Pick a recording whose groove you like. The assistant listens for its rhythm and sketches it on your own kit at your song's tempo, so every hit stays yours to edit.

1. Open the song you want the groove in and choose your kit.
2. Tell the assistant which recording to follow.
3. Listen to the sketch it places on your kit.
4. Ask for changes to single hits, like a busier hi-hat.
5. Press Undo to take a whole placement back.

## Notes for the assistant

- Call `analyze_drum_reference` on the local file and review its kick, snare and hi-hat estimates before you use them.
- Read the pattern with `get_song_drums`, apply the estimates with `put_song_drums` and revise single hits with `edit_song_drum_steps`.
- Every write carries the session, song id and revision of the last read.
- One Undo takes a placement back; tell the person so.
)skill";

// The limits here (280 characters, 8 words, 48 units per voice, 160 units and 24 blocks per bus
// chain) are plain text, tied to no constant, so a changed limit has to be edited here by hand.
// The section on whether an instrument is playing stands word for word in instrument-from-a-record
// as well, and the sentences on racks and saved chains in edit-my-arrangement; keep the copies
// alike.
constexpr std::string_view make_an_instrument = R"skill(---
name: make-an-instrument
description: Build a new instrument the person can pick in VORN's Sound panel from a description of a sound (a felt upright, a wobbly tape organ, a glassy bell). Use when the person asks for a new instrument or sound, or to change one they made.
metadata:
  title: Describe a sound
  summary: Turn your description into an instrument
  say: Make me a warm, worn upright piano
  icon: keys
---
Describe a sound in your own words and the assistant builds it as a new instrument. You find it in the Sound panel's Builder folder and play it like any other.

1. Say what you want to hear: the instrument, its mood and its room.
2. The assistant drafts the instrument and renders a short phrase.
3. Pick the new instrument in the Sound panel's Builder folder.
4. Play it and say what to change.
5. Keep the version you like.

## Notes for the assistant

An instrument means a new Sound panel entry written with `put_instrument`, not a treatment of an existing one.

## The shared language: three fields

- Every sound has three fields, Instrument, Attitude and Environment, each with a 2D control.
- Names and descriptions are plain words: a description holds at most 280 characters, and up to 8 words describe the sound.
- Fields carry axes and chains; parameter ids have the form field.block.name.

## Documents

- The instrument definition (`vorn.instrument/1`), character (`vorn.character/1`) and phrase documents are JSON; start from the stock examples.
- A voice has a budget of 48 units; a bus chain holds at most 160 units and 24 blocks.
- Errors name a JSON path: fix the value there and try again.

## Pianos

Piano-like instruments start from the stock piano's resonator voice and are shaped by its listed source parameters. Never build one on another voice family.

## Workflow

- Inspect and edit a draft, validate it and render it with `render_phrase`.
- Measure with `compare_tone` and `compare_to_reference`.
- Write with `put_instrument`, `patch_instrument`, `apply_character` and `put_character`.

## Is it playing?

A write is no proof of playing. Read the instrument's live state and never claim it plays unless that says so.

## Racks and saved chains

Every mixer strip has an effects rack. Saved chains are read and written with `list_chains`, `get_chain` and `put_chain`; racks in a song are edited by the person only.
)skill";

// Leans on make-an-instrument, which it tells the assistant to fetch by name, so renaming that
// skill means changing this text too. The line between sampling and measuring is drawn in three
// places, the description, the opening paragraph and the capture notes: only clean notes the
// musician recorded become samples, and other recordings guide the tone. A change to that rule has
// to reach all three.
constexpr std::string_view instrument_from_a_record = R"skill(---
name: instrument-from-a-record
description: Shape a playable VORN instrument using a recording as a tone reference. Use for sound design, matching a tone or room, or sampling clean notes the musician recorded on their own instrument. For a record or mix, use measurement and synthesis only.
metadata:
  title: Build an instrument
  summary: Use a recording as your guide
  say: Build a piano with this warmth
  icon: record
---
Give the assistant a recording whose tone you love and it shapes a playable instrument after it. Only clean notes you recorded on your own instrument become samples; any other recording guides the tone.

1. Choose the recording on this computer.
2. Say what to take from it: the warmth, the attack, the room.
3. The assistant measures it and builds an instrument to match.
4. Play the instrument beside the recording.
5. Ask for changes until it sits right.

## Notes for the assistant

Read make-an-instrument too (`get_skill`); its rules hold here. Pass the recording as a local path.

## Capture: from a recording to an instrument

- Call `analyze_audio` first.
- Use `capture_instrument` for clean single notes and `capture_character` for strums and mixes.
- Add no noise unless the person asks for it, and read the fit report before you describe the result.
- Never sample a commercial recording.

## Matching a record

Match a loud, full passage and keep the sound warm and clear. Build pianos from the stock piano and put the record's character into Attitude and Environment.

## Is it playing?

A write is no proof of playing. Read the instrument's live state and never claim it plays unless that says so.
)skill";

// The person is told the master never clips, and the notes give the figure behind it, a ceiling of
// -1 dBTP, one decibel under full scale. The two statements belong together, as do the default
// loudness and the word streaming in the description. As with the drums, the arrangement is read
// first, since the export call takes the session, song id and revision from that read.
constexpr std::string_view master_my_song = R"skill(---
name: master-my-song
description: Master the open VORN song into one finished WAV at a loudness and peak target, and report how it measures. Use when the person asks for a master, a final bounce, a loud or streaming-ready version, or a WAV of the whole song.
metadata:
  title: Master my song
  summary: A finished, loud, clean WAV of the open song
  say: Master my song for streaming
  icon: master
---
Get one finished WAV of the song open in VORN, at the loudness you ask for and never clipping.

1. Open the song and finish its arrangement.
2. Say what the master is for, like streaming.
3. The assistant masters the whole song into a new WAV.
4. Listen to the file and read how it measures.
5. Ask for another pass if it should change.

## Notes for the assistant

- Read the arrangement, then call `master_song_export` with the session, song id and revision of that read.
- The default target is -14 LUFS integrated with a -1 dBTP ceiling.
- The result is a new, verified 24-bit, 48 kHz stereo WAV; it never overwrites an existing file.
)skill";

// The description is in quotes because it contains a colon followed by a space, which an unquoted
// YAML value may not hold; the other four have none and go without. Counting differs by unit:
// tracks and beats start at zero, as in the strip name track0, while bars start at one. With four
// beats to a bar, beat 0 opens bar 1 and beat 4 opens bar 2.
constexpr std::string_view edit_my_arrangement = R"skill(---
name: edit-my-arrangement
description: "Read and change the open VORN song's timeline: place, move, transpose, retime or fix MIDI notes, choose takes, and move, duplicate, split, loop or trim regions. Use for notes, regions, keyframe volume automation, fades and ducking."
metadata:
  title: Edit my arrangement
  summary: Arrange notes, draw volume curves and fade tracks
  say: Move the chorus up an octave
  icon: arrange
---
Ask for changes to the open song's timeline in plain words: notes, timing, pitch, loudness, takes and regions. Each change can be undone.

1. Open the song in VORN.
2. Say what to change.
3. The assistant reads the arrangement and makes the change.
4. Listen to the result.
5. Undo any change you don't want.

## Notes for the assistant

- Read with `get_song_arrangement` and change with `edit_song_arrangement`.
- Tracks and note beats count from zero, bars from one.

## Volume automation

- Each strip (`track0`, `drums`, `master`) has a lane of [beat, linear gain] pairs.
- The edit kinds are fade_in, fade_out, duck, volume (at most 512 points) and clear_volume.
- `sequence_song_copy` carries automation too.

## Racks

Every mixer strip has an effects rack. Saved chains are read and written with `list_chains`, `get_chain` and `put_chain`; racks in a song are edited by the person only.
)skill";

// The entries carry no key of their own; a skill's name is found only inside its text. A new text
// needs the count raised here and in the accessor's return type: one entry too many does not
// compile, but a count larger than the list compiles and leaves an empty view at the end.
constexpr std::array<std::string_view, 5> texts = {drums_from_a_song, make_an_instrument, instrument_from_a_record,
                                                   master_my_song, edit_my_arrangement};

}  // namespace

// Returns a reference to the constant array, so a call copies nothing. The array is built at
// compile time, which makes it usable even while other static objects are still being initialised.
const std::array<std::string_view, 5>& built_in_texts() { return texts; }

}  // namespace vorn_core::skills
