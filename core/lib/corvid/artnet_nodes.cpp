/*
 * Applies textual add and remove items to a map of universes and writes a map back as add items.
 * Both directions share one item layout, so the text made here rebuilds the same non-empty lists
 * when it is applied to an empty map.
 */
#include <corvid/artnet_nodes.h>

#include <QStringList>

#include <algorithm>

namespace corvid {

void update_artnet_node_map(const QString& message, ArtnetNodeMap& map)
{
    const QStringList items = message.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList fields = item.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        // An item without exactly four fields is skipped; the items behind it still apply.
        if (fields.size() != 4)
            continue;

        // toInt gives 0 for a field that is not a number.
        const std::int32_t universe = fields[1].toInt();
        std::vector<ArtnetNode>& nodes = map[universe];

        ArtnetNode node;
        node.ip = fields[2].toUtf8().toStdString();
        node.port = fields[3].toInt();

        // Any first field other than "1" removes, at most one equal node per item; adding does not
        // look for duplicates.
        if (fields[0] == QLatin1String("1")) {
            nodes.push_back(node);
        } else {
            auto it = std::find(nodes.begin(), nodes.end(), node);
            if (it != nodes.end())
                nodes.erase(it);
        }
        std::sort(nodes.begin(), nodes.end());
    }
}

} // namespace corvid

namespace corvid {

QString artnet_node_map_message(const ArtnetNodeMap& map)
{
    std::vector<std::int32_t> universes;
    universes.reserve(map.size());
    for (const auto& entry : map)
        universes.push_back(entry.first);
    // A hash map has no fixed order; sorting the keys makes equal maps give equal text.
    std::sort(universes.begin(), universes.end());
    QString message;
    for (std::int32_t universe : universes)
        for (const ArtnetNode& node : map.at(universe))
            message += QStringLiteral("1:%1:%2:%3;")
                           .arg(universe)
                           .arg(QString::fromStdString(node.ip))
                           .arg(node.port);
    return message;
}

} // namespace corvid
